"""Values are checked: a value out of range or of the wrong type is refused
with a notice saying what is allowed and the attribute keeps its value;
numbers given for the credentials are stored as their plain text, with a
notice; words that are not used are named; a misspelt attribute stops the
script at creation as it does in a message."""
import os
import subprocess

import pytest

from xfer_e2e import dump, errors, lines_of, new_object, reports


def posts(result):
    return lines_of(result, "post")


# (setting, the value read back, the notice; None: no notice)
CASES = [
    ("percent 300", "percent 1", None),
    ("percent -1", "percent 1", None),
    ("percent 0.5", "percent 1", None),
    ("percent abc", "percent 0", "trell.xfer: percent takes 0 or 1 (any other number counts as 1), not abc; it stays 0"),
    ("report 256", "report 1", None),
    ("serverdigest 7", "serverdigest 1", None),
    ("filetime maybe", "filetime 0",
     "trell.xfer: filetime takes 0 or 1 (any other number counts as 1), not maybe; it stays 0"),
    ("errorbody yes", "errorbody 0",
     "trell.xfer: errorbody takes 0 or 1 (any other number counts as 1), not yes; it stays 0"),
    ("timeout abc", "timeout 0",
     "trell.xfer: timeout takes a number of seconds from 0 to 1000000 (0: the defaults), not abc; it stays 0"),
    ("timeout -3", "timeout 0",
     "trell.xfer: timeout takes a number of seconds from 0 to 1000000 (0: the defaults), not -3; it stays 0"),
    ("timeout 2.5", "timeout 2.5", None),
    ("retries -2", "retries 0", "trell.xfer: retries takes a whole number from 0 to 1000000, not -2; it stays 0"),
    ("retries 1.5", "retries 0", "trell.xfer: retries takes a whole number from 0 to 1000000, not 1.5; it stays 0"),
    ("retries 3", "retries 3", None),
    ("username 0123", "username 123",
     'trell.xfer: username was read as a number and stored as 123; quote it ("...") to keep the text as typed'),
    ("username 1.5", "username 1.5",
     'trell.xfer: username was read as a number and stored as 1.5; quote it ("...") to keep the text as typed'),
    ('username "0123"', "username 0123", None),
    ("username a b c", "username a", "trell.xfer: username takes one value; b c ignored"),
    ("percent 1 2", "percent 1", "trell.xfer: percent takes one value; 2 ignored"),
]


@pytest.mark.parametrize("setting, value, notice", CASES, ids=[c[0] for c in CASES])
def test_a_value_is_checked(norv, setting, value, notice):
    name = setting.split()[0]
    r = norv(new_object(), f"x {setting}", f"x get{name}")
    assert r.returncode == 0, r
    assert dump(r) == [value], r
    assert posts(r) == ([notice] if notice else []), r
    assert errors(r) == [], r


@pytest.mark.parametrize("typed, stored", [("0123", "123"), ("12345678901234567890", "1.2345679e+19")])
def test_a_numeric_password_is_stored_as_text_and_not_shown(norv, typed, stored):
    r = norv(new_object(), f"x password {typed}", "x getpassword")
    assert dump(r) == [f"password {stored}"], r
    assert len(posts(r)) == 1 and "quote it" in posts(r)[0] and stored not in posts(r)[0], r


def test_a_refused_value_at_creation_keeps_the_default(norv):
    r = norv("new x trell.xfer @percent abc @retries -1", "x getpercent", "x getretries")
    assert dump(r) == ["percent 0", "retries 0"], r
    assert len(posts(r)) == 2, r


@pytest.mark.parametrize("lines", [["new x trell.xfer @percnt 1"], ["new x trell.xfer", "x percnt 1"]],
                         ids=["at creation", "in a message"])
def test_a_misspelt_attribute_stops_the_script_either_way(norv, lines):
    r = norv(*lines, "echo after")
    assert r.returncode == 1, r
    assert "after" not in r.stdout, r
    assert any("percnt" in line for line in r.lines + r.stderr.splitlines()), r


def test_words_before_the_attributes_are_named(norv):
    r = norv("new x trell.xfer percent 1", "x getpercent")
    assert dump(r) == ["percent 0"], r
    assert posts(r) == ["trell.xfer: trell.xfer takes attributes as @name values (e.g. @percent 1); percent 1 "
                        "ignored"], r


@pytest.mark.parametrize("line, notice", [
    ("x download file:///nonexistent/f.txt 42",
     "trell.xfer: download takes a URL and a file name or matrix, not a number, after it; 42 ignored"),
    ("x download file:///nonexistent/f.txt f.txt extra",
     "trell.xfer: download takes a URL and one destination; extra ignored"),
])
def test_words_a_download_does_not_use_are_named(norv, tmp_path, line, notice):
    r = norv(new_object(defaultdir=tmp_path), line, "wait x download")
    assert notice in posts(r), r
    assert reports(r)[-1][0] == 0, r


def test_a_default_folder_that_is_gone_is_named(norv_bin, tmp_path):
    folder = tmp_path / "gone"
    folder.mkdir()
    cmd = [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], "-"]
    with subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, cwd=tmp_path) as p:
        p.stdin.write(f"new x trell.xfer @defaultdir {folder}\necho ready\n")
        p.stdin.flush()
        assert p.stdout.readline().strip() == "ready"
        folder.rmdir()
        out, err = p.communicate(f"x getdefaultdir\nquit\n", timeout=30)
    assert f"x dumpout: defaultdir {folder}" in out.splitlines(), out
    assert f"x post: trell.xfer: the default folder {folder} is gone: downloads to disk fail until it is back or " \
           "@defaultdir is set again" in out.splitlines(), out


def test_a_timeout_setting_of_the_environment_that_is_no_number_is_named(norv, tmp_path):
    (tmp_path / "f.txt").write_bytes(b"f\n")
    r = norv(new_object(defaultdir=tmp_path), f"x download file://{tmp_path}/f.txt g.txt", "wait x download",
             "x download http://127.0.0.1:1/h.txt", "wait x download", env={"CF_STALL_TIMEOUT": "abc"})
    assert r.stderr.count("CF_STALL_TIMEOUT=abc is not a number of seconds (more than 0, at most 1000000): "
                          "60 s is used") == 1, r
