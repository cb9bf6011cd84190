"""The trell.xfer object shell through the norv host: defaults and
attributes, creation arguments, accessors, assist, abort while idle and
outputmatrix."""
import re

import pytest


def out(result, name="x"):
    """The object's output lines without the "NAME " prefix."""
    prefix = name + " "
    return [line[len(prefix):] for line in result.lines if line.startswith(prefix)]


def run_ok(norv, *lines, **kw):
    result = norv("new x trell.xfer", *lines, **kw)
    assert result.returncode == 0, result
    return result


def test_new_object_defaults(norv, tmp_path):
    attrs = ["report", "url_ul", "urlul", "url_dl", "urldl", "username", "password",
             "defaultdir", "convert", "percent", "dir_list", "dirlist", "passive"]
    result = run_ok(norv, *[f"x get{a}" for a in attrs])
    assert out(result) == [
        "dumpout: report 0",
        'dumpout: url_ul ""',
        'dumpout: urlul ""',
        'dumpout: url_dl ""',
        'dumpout: urldl ""',
        'dumpout: username ""',
        'dumpout: password ""',
        f"dumpout: defaultdir {tmp_path}",
        "dumpout: convert 1",
        "dumpout: percent 0",
        "dumpout: dir_list 0",
        "dumpout: dirlist 0",
        "dumpout: passive 1",
    ]


@pytest.mark.parametrize("name,alias,first,second", [
    ("url_ul", "urlul", "ftp://127.0.0.1/up/", "ftp://[::1]/other/"),
    ("url_dl", "urldl", "http://127.0.0.1/a.txt", "file:///tmp/b.txt"),
    ("dir_list", "dirlist", "1", "0"),
])
def test_alias_and_name_are_one_value(norv, name, alias, first, second):
    result = run_ok(norv, f"x {alias} {first}", f"x get{name}",
                    f"x {name} {second}", f"x get{alias}")
    assert out(result) == [f"dumpout: {name} {first}", f"dumpout: {alias} {second}"]


@pytest.mark.parametrize("attr,value", [
    ("report", "1"), ("convert", "0"), ("percent", "1"), ("passive", "0"), ("dir_list", "1"),
])
def test_flags_are_writable(norv, attr, value):
    result = run_ok(norv, f"x {attr} {value}", f"x get{attr}")
    assert out(result) == [f"dumpout: {attr} {value}"]


def test_creation_arguments_override_defaults(norv, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    result = norv(f"new x trell.xfer @convert 0 @percent 1 @defaultdir {other}",
                  "x getconvert", "x getpercent", "x getdefaultdir")
    assert result.returncode == 0, result
    assert out(result) == ["dumpout: convert 0", "dumpout: percent 1",
                           f"dumpout: defaultdir {other}"]


def test_script_folder_is_the_default_folder(norv, tmp_path):
    patch_dir = tmp_path / "patch"
    patch_dir.mkdir()
    result = norv("new x trell.xfer", "x getdefaultdir", script=True, cwd=patch_dir)
    assert result.returncode == 0, result
    assert out(result) == [f"dumpout: defaultdir {patch_dir}"]


NUMBER_NOTICE = 'post: trell.xfer: username was read as a number and stored as {}; quote it ("...") to keep the ' \
    'text as typed'


@pytest.mark.parametrize("value,text,notices", [
    ("1234", "1234", [NUMBER_NOTICE.format("1234")]),
    ("-5", "-5", [NUMBER_NOTICE.format("-5")]),
    ("1.5", "1.5", [NUMBER_NOTICE.format("1.5")]),
    ("alice", "alice", []),
    ('"two words"', '"two words"', []),
    ("7 ignored", "7", ["post: trell.xfer: username takes one value; ignored ignored", NUMBER_NOTICE.format("7")]),
])
def test_username_from_numbers_and_symbols(norv, value, text, notices):
    result = run_ok(norv, f"x username {value}", "x getusername")
    assert out(result) == notices + [f"dumpout: username {text}"]


def test_username_without_value_is_unchanged(norv):
    result = run_ok(norv, "x username bob", "x username", "x getusername")
    assert out(result) == ["dumpout: username bob"]


def test_password_is_set_like_username(norv):
    # Setting it shows nothing; only an explicit get reports it.
    result = run_ok(norv, "x password 1234", "x password 2.5")
    assert result.stderr == "" and "1234" not in result.stdout and "2.5" not in result.stdout, result
    assert len(out(result)) == 2 and all("quote it" in line for line in out(result)), result
    result = run_ok(norv, "x password 1234", "x getpassword")
    assert out(result)[1:] == ["dumpout: password 1234"]


def test_defaultdir_bad_path_is_posted_and_folder_kept(norv, tmp_path):
    result = run_ok(norv, "x defaultdir /no/such/folder", "x getdefaultdir")
    assert out(result) == [
        "post: trell.xfer: could not set directory to /no/such/folder",
        f"dumpout: defaultdir {tmp_path}",
    ]


def test_defaultdir_set_by_path(norv, tmp_path):
    target = tmp_path / "downloads"
    target.mkdir()
    result = run_ok(norv, f"x defaultdir {target}", "x getdefaultdir")
    assert out(result) == [f"dumpout: defaultdir {target}"]


def test_defaultdir_from_dialog_answered(norv, tmp_path):
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    result = run_ok(norv, "x defaultdir", "x getdefaultdir", args=("--dialog", str(chosen)))
    assert out(result) == [f"dumpout: defaultdir {chosen}"]


def test_defaultdir_from_dialog_cancelled(norv, tmp_path):
    result = run_ok(norv, "x defaultdir", "x getdefaultdir", args=("--dialog", ""))
    assert out(result) == [f"dumpout: defaultdir {tmp_path}"]


def test_assist_texts(norv):
    result = run_ok(norv, "assist x inlet 0", "assist x outlet 0", "assist x outlet 1")
    assert out(result) == ["assist: messages in", "assist: (matrix) out", "assist: dumpout"]


@pytest.mark.parametrize("line", ["assist x inlet 1", "assist x outlet 2"])
def test_assist_for_an_inlet_or_outlet_it_does_not_have(norv, line):
    result = norv("new x trell.xfer", line)
    assert result.returncode == 1, result
    assert result.stderr.strip().endswith("x has no " + " ".join(line.split()[2:])), result


def test_abort_while_idle_is_ignored(norv):
    result = run_ok(norv, "x abort", "x abort now", "sleep 0.1", "x getconvert")
    assert out(result) == ["dumpout: convert 1"]
    assert result.stderr == ""


MATRIX_LINE = re.compile(r"^outlet 0: trell_matrix (\S+)$")


def test_outputmatrix_on_new_object(norv):
    result = run_ok(norv, "x outputmatrix", "wait x trell_matrix 5",
                    "x outputmatrix 1 2 3", "wait x trell_matrix 5")
    lines = out(result)
    assert len(lines) == 2, result
    names = [MATRIX_LINE.match(line).group(1) for line in lines]
    assert names[0] == names[1]


def test_outputmatrix_with_outputmode_zero_sends_nothing(norv):
    result = run_ok(norv, "x outputmode 0", "x outputmatrix", "sleep 0.2")
    assert out(result) == []


def test_outputmatrix_after_download_into_matrix(norv, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    source = src / "lines.txt"
    source.write_bytes(b"one\r\ntwo\nthree")
    result = run_ok(norv, f"x download file://{source} matrix", "wait x download 10",
                    "x outputmatrix", "wait x trell_matrix 5", "print x",
                    # a later download to disk does not send the old text again
                    f"x download file://{source}", "wait x download 10")
    name = MATRIX_LINE.match(out(result)[0]).group(1)
    assert result.lines == [
        f"x outlet 0: trell_matrix {name}",
        "x dumpout: download 1 matrix",
        f"x outlet 0: trell_matrix {name}",
        "x matrix: char 1 5 3",
        "one",
        "two",
        "three",
        f"x dumpout: download 1 {tmp_path}/lines.txt",
    ], result


def test_report_handler_starts_the_next_download(norv, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"first")
    (src / "b.txt").write_bytes(b"second")
    result = run_ok(norv, f"on x download x download file://{src}/b.txt",
                    f"x download file://{src}/a.txt", "wait x download 10",
                    "on x download", "wait x download 10")
    assert out(result) == [f"dumpout: download 1 {tmp_path}/a.txt",
                           f"dumpout: download 1 {tmp_path}/b.txt"], result
    assert (tmp_path / "b.txt").read_bytes() == b"second"
