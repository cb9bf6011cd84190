"""FTP folders listed with MLSD through norv (`listcommand`): a raw MLSD
listing of the test server rendered from its facts in the listing's layout,
a server that refuses MLSD listed with LIST in the same download, FEAT
deciding for `auto`, and pyftpdlib's own MLSD against the files themselves
(de_DE dates, TZ America/New_York: MLSD times are UTC, shown in the zone)."""
import os
import stat
import time

import pytest

from xfer_e2e import dump, errors, listing_line, matrix_rows, new_object, reports

ENV = {"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8", "TZ": "America/New_York"}

# 2009-01-15 10:30 UTC is 05:30 in New York.
RAW_MLSD = (
    b"type=cdir;modify=20090115103000;perm=el; .\r\n"
    b"type=pdir;modify=20090115103000;perm=el; ..\r\n"
    b"Type=File;Size=1234;Modify=20090115103000;UNIX.mode=0644;UNIX.owner=alice;UNIX.group=staff; plain.txt\r\n"
    b"unix.group=staff;UNIX.Mode=0755;modify=20090115103000;x.unknown=42;type=dir;unix.owner=alice;"
    b"unique=fd01g1; sub folder\r\n"
    b"type=OS.unix=slink:/usr/lib;modify=20090115103000;UNIX.mode=0777;UNIX.owner=alice;UNIX.group=staff;"
    b"size=7; lib\r\n"
    b"type=OS.unix=symlink;modify=20090115103000;perm=r;size=3; bare link\r\n"
    b"type=file;size=5;modify=20090115103000.123;perm=rw;UNIX.uid=1000;UNIX.gid=100; by ids.txt\r\n"
    b"type=file;size=6;modify=20090115103000;unix.mode=0o640; octal.txt\r\n"
    b"type=file;size=5000000000;modify=20090115103000;UNIX.owner=1000;UNIX.ownername=bob;UNIX.group=100;"
    b"UNIX.groupname=users;UNIX.mode=0600; big.iso\r\n"
)
DATE, CLOCK = b"15.01.09", b"05:30"
FROM_MLSD = [
    listing_line(b"-rw-r--r--", b"alice", b"staff", 1234, DATE, CLOCK, b"plain.txt"),
    listing_line(b"drwxr-xr-x", b"alice", b"staff", None, DATE, CLOCK, b"sub folder"),
    listing_line(b"lrwxrwxrwx", b"alice", b"staff", 7, DATE, CLOCK, b"lib", b"/usr/lib"),
    listing_line(b"lr--------", None, None, 3, DATE, CLOCK, b"bare link"),
    listing_line(b"-rw-------", b"1000", b"100", 5, DATE, CLOCK, b"by ids.txt"),
    listing_line(b"-rw-r-----", None, None, 6, DATE, CLOCK, b"octal.txt"),
    listing_line(b"-rw-------", b"bob", b"users", 5000000000, DATE, CLOCK, b"big.iso"),
]
RAW_LIST = b"-rw-r--r-- 1 u g 9 Jan 15 2009 from list\r\n"
FROM_LIST = [listing_line(b"-rw-r--r--", b"u", b"g", 9, DATE, b"00:00", b"from list")]


@pytest.fixture(scope="module")
def raw_folder(server_root):
    folder = server_root / "mlsd-raw"
    folder.mkdir(exist_ok=True)
    (folder / ".raw-mlsd").write_bytes(RAW_MLSD)
    (folder / ".raw-listing").write_bytes(RAW_LIST)
    return folder


def listed(norv, tmp_path, url, command=None):
    attrs = {"defaultdir": tmp_path, "dir_list": 1}
    if command:
        attrs["listcommand"] = command
    r = norv(new_object(**attrs), f"x download {url} matrix", "wait x download", "print x", env=ENV)
    assert errors(r) == [], r
    assert dump(r)[-1] == "download 1 matrix", r
    return matrix_rows(r)


@pytest.mark.parametrize("command,rows", [
    (None, FROM_LIST), ("list", FROM_LIST), ("mlsd", FROM_MLSD), ("auto", FROM_MLSD),
])
def test_a_folder_is_listed_with_the_command_asked_for(norv, ftp_server, raw_folder, tmp_path, command, rows):
    assert listed(norv, tmp_path, ftp_server.url("mlsd-raw/"), command) == rows


@pytest.mark.parametrize("server,command,rows", [
    (("--refuse-mlsd", "500"), "mlsd", FROM_LIST),
    (("--refuse-mlsd", "502"), "auto", FROM_LIST),
    (("--feat-without-mlst",), "auto", FROM_LIST),
    (("--feat-without-mlst",), "mlsd", FROM_MLSD),
])
def test_a_server_that_does_not_give_mlsd(norv, start_server, server_root, raw_folder, tmp_path, server, command,
                                          rows):
    s = start_server("ftp", *server, root=server_root)
    assert listed(norv, tmp_path, s.url("mlsd-raw/"), command) == rows


def test_a_refused_mlsd_that_lists_nothing_is_the_servers_error(norv, start_server, server_root, raw_folder,
                                                                tmp_path):
    s = start_server("ftp", "--refuse-mlsd", "550", root=server_root)
    r = norv(new_object(defaultdir=tmp_path, dir_list=1, listcommand="mlsd"),
             f"x download {s.url('mlsd-raw/')} listing.txt", "wait x download", env=ENV)
    assert reports(r) == [(0, str(tmp_path / "listing.txt"))], r
    assert errors(r) == ["trell.xfer: error 550"], r
    assert not (tmp_path / "listing.txt").exists()


@pytest.fixture(scope="module")
def real_folder(server_root):
    top = server_root / "mlsd-real"
    top.mkdir(exist_ok=True)
    (top / "a file.txt").write_bytes(b"x" * 1234)
    (top / "sub").mkdir(exist_ok=True)
    with open(top / "sparse.bin", "wb") as f:
        f.truncate(5 * (1 << 30) + 7)
    if not (top / "link").is_symlink():
        os.symlink("a file.txt", top / "link")
    for name, when in {"a file.txt": 1232015400, "sub": 1433145600, "sparse.bin": time.time() - 3600,
                       "link": 1232015400}.items():
        os.utime(top / name, (when, when), follow_symlinks=False)
    return top


def from_stat(path):
    """What pyftpdlib's MLSD says of a file, as the object renders it: it
    follows links, gives the Unix mode and numeric owner and group, the
    exact UTC time."""
    st = os.stat(path)
    t = time.localtime(int(st.st_mtime))
    date = f"{t.tm_mday:02d}.{t.tm_mon:02d}.{t.tm_year % 100:02d}".encode()
    clock = f"{t.tm_hour:02d}:{t.tm_min:02d}".encode()
    mode = ("d" if stat.S_ISDIR(st.st_mode) else "-") + stat.filemode(st.st_mode)[1:]
    return listing_line(mode.encode(), str(st.st_uid).encode(), str(st.st_gid).encode(), st.st_size, date, clock,
                        os.path.basename(path).encode())


@pytest.mark.parametrize("command", ["mlsd", "auto"])
def test_pyftpdlibs_mlsd_is_rendered_from_its_facts(norv, ftp_server, real_folder, tmp_path, command,
                                                    monkeypatch):
    monkeypatch.setenv("TZ", ENV["TZ"])
    time.tzset()
    try:
        want = sorted(from_stat(real_folder / name) for name in os.listdir(real_folder))
    finally:
        monkeypatch.undo()
        time.tzset()
    assert sorted(listed(norv, tmp_path, ftp_server.url("mlsd-real/"), command)) == want


def test_listcommand_takes_list_auto_or_mlsd(norv):
    r = norv(new_object(), "x getlistcommand", "x listcommand auto", "x getlistcommand", "x listcommand mlsd",
             "x getlistcommand")
    assert dump(r) == ["listcommand list", "listcommand auto", "listcommand mlsd"], r
    assert errors(r) == [], r


@pytest.mark.parametrize("value", ["nlst", "3", "LIST"])
def test_listcommand_refuses_other_values(norv, value):
    r = norv(new_object(listcommand="auto"), f"x listcommand {value}", "x getlistcommand")
    assert r.returncode == 0, r
    assert r.lines == [f"x post: trell.xfer: listcommand takes list, auto or mlsd, not {value}; it stays auto",
                       "x dumpout: listcommand auto"], r
