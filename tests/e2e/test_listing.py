"""FTP folder listings through norv: a fixture folder rendered into a file and
into the matrix, line by line against the column format, in two locales and
a time zone other than UTC. The dates shown must be the ones the server
listed (pyftpdlib lists UTC times: the time for entries of the last 180
days, the year for older ones)."""
import calendar
import grp
import os
import pwd
import stat
import time

import pytest

from xfer_e2e import dump, errors, listing, listing_line, matrix_rows, new_object, reports

DAY = 86400
GIB = 1 << 30


@pytest.fixture(scope="module")
def folder(server_root):
    """Files, a subfolder, a symlink, a name with blanks, a sparse file beyond
    4 GiB; dated recently and in older years."""
    top = server_root / "ls"
    top.mkdir(exist_ok=True)
    now = time.time()
    (top / "recent.txt").write_bytes(b"recent\n")
    (top / "old.txt").write_bytes(b"x" * 1234)
    (top / "name with blanks \u00fc.txt").write_bytes(b"blanks\n")
    (top / "sub folder").mkdir(exist_ok=True)
    with open(top / "sparse.bin", "wb") as f:
        f.truncate(5 * GIB + 7)
    if not (top / "link").is_symlink():
        os.symlink("recent.txt", top / "link")
    dates = {
        "recent.txt": now - 3 * DAY - 5000,
        "old.txt": calendar.timegm((2009, 1, 15, 10, 30, 0)),
        "name with blanks \u00fc.txt": now - 40 * DAY,
        "sub folder": calendar.timegm((2015, 6, 1, 8, 0, 0)),
        "sparse.bin": calendar.timegm((2020, 2, 29, 23, 59, 0)),
        "link": now - 1 * DAY,
    }
    for name, when in dates.items():
        os.utime(top / name, (when, when), follow_symlinks=False)
    return top


def date_texts(mtime, locale):
    """The date and time texts of the current locale's short styles, for the
    day and time the server lists (midnight for entries shown with a year)."""
    t = time.gmtime(mtime)
    hour, minute = (t.tm_hour, t.tm_min) if time.time() - mtime <= 180 * DAY else (0, 0)
    yy = t.tm_year % 100
    if locale == "de_DE.UTF-8":
        return f"{t.tm_mday:02d}.{t.tm_mon:02d}.{yy:02d}", f"{hour:02d}:{minute:02d}"
    h12 = hour % 12 or 12
    return f"{t.tm_mon}/{t.tm_mday}/{yy:02d}", f"{h12}:{minute:02d}\u202f{'AM' if hour < 12 else 'PM'}"


def expected_line(path, locale):
    """The rendered line of a file of the folder; widths count bytes."""
    st = os.lstat(path)
    date, clock = date_texts(st.st_mtime, locale)
    owner = pwd.getpwuid(st.st_uid).pw_name.encode()
    group = grp.getgrgid(st.st_gid).gr_name.encode()
    link = os.readlink(path).encode() if stat.S_ISLNK(st.st_mode) else None
    return listing_line(stat.filemode(st.st_mode).encode(), owner, group, st.st_size, date.encode(),
                        clock.encode(), os.path.basename(path).encode(), link)


LOCALES = ["C.UTF-8", "de_DE.UTF-8"]


@pytest.fixture(params=LOCALES)
def locale(request):
    return request.param


def env_for(locale):
    return {"LC_ALL": locale, "LANG": locale, "TZ": "America/New_York"}


def expected_lines(folder, locale):
    return sorted(expected_line(folder / name, locale) for name in os.listdir(folder))


def test_listing_into_a_file(norv, ftp_server, folder, tmp_path, locale):
    r = norv(new_object(defaultdir=tmp_path, dir_list=1), f"x download {ftp_server.url('ls/')} listing.txt",
             "wait x download", env=env_for(locale))
    assert reports(r) == [(1, str(tmp_path / "listing.txt"))], r
    text = (tmp_path / "listing.txt").read_bytes()
    assert text.endswith(b"\n") and b"\r" not in text
    assert sorted(text.split(b"\n")[:-1]) == expected_lines(folder, locale)
    assert b" 5368709127 " in text  # beyond 4 GiB, in full, set off from the group


def test_listing_into_the_matrix(norv, ftp_server, folder, tmp_path, locale):
    r = norv(new_object(defaultdir=tmp_path, dir_list=1), f"x download {ftp_server.url('ls/')} matrix",
             "wait x download", "print x", env=env_for(locale))
    assert dump(r)[-1] == "download 1 matrix", r
    assert sorted(matrix_rows(r)) == expected_lines(folder, locale)
    assert listing(tmp_path) == []


def test_listing_into_the_matrix_without_conversion_is_one_row(norv, ftp_server, folder, tmp_path):
    r = norv(new_object(defaultdir=tmp_path, dir_list=1, convert=0),
             f"x download {ftp_server.url('ls/')} matrix", "wait x download", "print x",
             env=env_for("C.UTF-8"))
    rows = matrix_rows(r)
    assert len(rows) == 1 and rows[0].endswith(b"\n"), r
    assert sorted(rows[0].split(b"\n")[:-1]) == expected_lines(folder, "C.UTF-8")


def test_a_folder_needs_dir_list(norv, ftp_server, folder, tmp_path):
    r = norv(new_object(defaultdir=tmp_path), f"x download {ftp_server.url('ls/')}", "sleep 0.2")
    assert errors(r) == ["trell.xfer: ftp url specifies a directory, but @dir_list is disabled."], r
    assert reports(r) == [(0, "")], r


def test_a_long_listing_loses_no_line(norv, ftp_server, server_root, tmp_path):
    """More text than one read's area and many reads: every entry once."""
    big = server_root / "ls-many"
    big.mkdir(exist_ok=True)
    names = [f"entry-{i:05d}-{'n' * 60}" for i in range(3000)]
    for name in names:
        (big / name).touch()
    r = norv(new_object(defaultdir=tmp_path, dir_list=1), f"x download {ftp_server.url('ls-many/')} many.txt",
             "wait x download", env=env_for("C.UTF-8"))
    assert reports(r) == [(1, str(tmp_path / "many.txt"))], r
    lines = (tmp_path / "many.txt").read_bytes().split(b"\n")[:-1]
    assert sorted(line.rsplit(b" ", 1)[-1].decode() for line in lines) == names
