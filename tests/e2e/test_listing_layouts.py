"""FTP folder listings of other kinds of servers through norv: the FTP test
server lists a folder holding `.raw-listing` as that file's bytes, and each
layout's listing is rendered into a file and into the matrix, line by line
against the column format (de_DE dates, TZ America/New_York). Lines with a
wall-clock time show that time; MLSD facts give UTC, shown in the zone."""
import datetime
import zoneinfo

import pytest

from xfer_e2e import dump, errors, listing_line, matrix_rows, new_object, reports

ZONE = zoneinfo.ZoneInfo("America/New_York")


def utc(*when):
    """A UTC time as the wall clock of the zone the listing is shown in."""
    t = datetime.datetime(*when, tzinfo=datetime.timezone.utc).astimezone(ZONE)
    return (t.year, t.month, t.day, t.hour, t.minute)


# layout: (raw listing, entries as (mode, owner, group, size, wall clock, name[, link]))
LAYOUTS = {
    "windows-dir": (
        b" Volume in drive C has no label.\r\n"
        b" Directory of C:\\Users\\Public\r\n"
        b"\r\n"
        b"11/04/2018  09:09 PM    <DIR>          .\r\n"
        b"11/04/2018  09:09 PM    <DIR>          ..\r\n"
        b" 9/9/2018   9:32 AM    <DIR>          opt\r\n"
        b"10/03/2018  02:58 PM    34,359,738,368  win10.img\r\n"
        b"               1 File(s) 34,359,738,368 bytes\r\n"
        b"               3 Dir(s)  75,978,506,648 bytes free\r\n",
        [(None, None, None, None, (2018, 9, 9, 9, 32), "opt"),
         (None, None, None, 34359738368, (2018, 10, 3, 14, 58), "win10.img")]),
    "iis": (
        b"04-08-14  03:09 PM             1,234 readme.txt\r\n"
        b"12-05-96  05:03PM       <DIR>          absoft2\r\n"
        b"05-22-97  12:08                  5000000000 10 years and under\r\n",
        [(None, None, None, 1234, (2014, 4, 8, 15, 9), "readme.txt"),
         (None, None, None, None, (1996, 12, 5, 17, 3), "absoft2"),
         (None, None, None, 5000000000, (1997, 5, 22, 12, 8), "10 years and under")]),
    "unix-variants": (
        "drwx------ 4 maxm Domain Users 512 Oct 2 2019 .metadata\r\n"
        "-rw-r-----   1 neeme neeme   346 2005-04-08 11:22 services.vsp\r\n"
        "-rwxr-xr-x 2 user group 4096 3月 2日 2003年 試験ファイル.csv\r\n"
        "-rw-r--r-- 1 user group 1234 Mär  2  2003 datei\r\n"
        "-rw-rw-rw- 1 ftp operator 9.0M Mar 22 2010 Cyberduck.dmg\r\n"
        "crw-------   1 root     sys      109,767 Jul  2  2004 devctl\r\n"
        "drwxr-x---+1464 chrism   chrism     41472 Feb 25 2009 20090225\r\n"
        "-rw-******    1 -        -            2090 Nov  2 2020 .bash_history\r\n"
        "-rw-r--r-- ftp ftp 9 Jan 15 2009 nolinks\r\n"
        "lrwxrwxrwx 1 u g 7 Jan 15 2009 lib -> usr/lib\r\n".encode(),
        [("drwx------", "maxm", "Domain Users", 512, (2019, 10, 2, 0, 0), ".metadata"),
         ("-rw-r-----", "neeme", "neeme", 346, (2005, 4, 8, 11, 22), "services.vsp"),
         ("-rwxr-xr-x", "user", "group", 4096, (2003, 3, 2, 0, 0), "試験ファイル.csv"),
         ("-rw-r--r--", "user", "group", 1234, (2003, 3, 2, 0, 0), "datei"),
         ("-rw-rw-rw-", "ftp", "operator", 9437184, (2010, 3, 22, 0, 0), "Cyberduck.dmg"),
         ("crw-------", "root", "sys", None, (2004, 7, 2, 0, 0), "devctl"),
         ("drwxr-x---", "chrism", "chrism", 41472, (2009, 2, 25, 0, 0), "20090225"),
         ("-rw-------", "-", "-", 2090, (2020, 11, 2, 0, 0), ".bash_history"),
         ("-rw-r--r--", "ftp", "ftp", 9, (2009, 1, 15, 0, 0), "nolinks"),
         ("lrwxrwxrwx", "u", "g", 7, (2009, 1, 15, 0, 0), "lib", "usr/lib")]),
    "netware": (
        b"d [R----F--] supervisor            512       Jan 16  2009    login\r\n"
        b"- [R-CEAFMS] rwinston                        19968 Mar 12  2010 Document name with spaces.doc\r\n",
        [(None, "supervisor", None, 512, (2009, 1, 16, 0, 0), "login"),
         (None, "rwinston", None, 19968, (2010, 3, 12, 0, 0), "Document name with spaces.doc")]),
    "vms": (
        b"\r\n"
        b"Directory DISK$USER:[ANONYMOUS]\r\n"
        b"\r\n"
        b"1-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RW,R)\r\n"
        b"A_VERY_LONG_FILE_NAME_THAT_FILLS_THE_COLUMN.TXT;12\r\n"
        b"                         9/18          2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RW,R)\r\n"
        b"DATA.DIR;1               1/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,RE)\r\n"
        b"\r\n"
        b"Total of 3 files, 19/36 blocks.\r\n",
        [("-rwxrw-r--", "OWNER", "GROUP", 4608, (1998, 6, 2, 7, 32), "1-JUN.LIS"),
         ("-rwxrw-r--", "OWNER", "GROUP", 4608, (1998, 6, 2, 7, 32), "A_VERY_LONG_FILE_NAME_THAT_FILLS_THE_COLUMN.TXT"),
         ("drwxrwxr-x", "OWNER", "GROUP", 512, (1998, 6, 2, 7, 32), "DATA.DIR")]),
    "os400": (
        b"QSYS           77824 02/23/00 15:09:55 *DIR       QDLS/\r\n"
        b"QSYS            8192 02/23/00 15:09:55 *STMF      read me.txt\r\n"
        b"QPGMR                                   *MEM       QGPL/QCLSRC.FILE/UPDATE.MBR\r\n",
        [(None, "QSYS", None, 77824, (2000, 2, 23, 15, 9), "QDLS"),
         (None, "QSYS", None, 8192, (2000, 2, 23, 15, 9), "read me.txt"),
         (None, "QPGMR", None, None, None, "QGPL/QCLSRC.FILE/UPDATE.MBR")]),
    "mlsd": (
        b"type=cdir;modify=20181025120459; .\r\n"
        b"type=file;size=11;modify=20181025120459; file one\r\n"
        b"type=dir;modify=20090115103000;UNIX.mode=0755;UNIX.owner=ftp;UNIX.group=staff; pub\r\n"
        b"type=OS.unix=slink:/usr/lib;size=7;modify=20090115103000; lib\r\n",
        [(None, None, None, 11, utc(2018, 10, 25, 12, 4, 59), "file one"),
         ("drwxr-xr-x", "ftp", "staff", None, utc(2009, 1, 15, 10, 30), "pub"),
         (None, None, None, 7, utc(2009, 1, 15, 10, 30), "lib", "/usr/lib")]),
    "mvs": (
        b"Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname\r\n"
        b"WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  'JOHN.DATA'\r\n"
        b"WYOSPT 3390   2003/05/21  5   30  FB      80 27920  PO  SOURCE.LIB\r\n"
        b"Migrated                                                SOME.DATASET\r\n",
        [(None, None, None, None, (2003, 5, 21, 0, 0), "JOHN.DATA"),
         (None, None, None, None, (2003, 5, 21, 0, 0), "SOURCE.LIB"),
         (None, None, None, None, None, "SOME.DATASET")]),
    "tandem": (
        b"File         Code             EOF  Last Modification    Owner  RWEP\r\n"
        b"ALTERNAT        101            4512 29-Apr-03 10:31:38 100,255 \"nnnn\"\r\n",
        [(None, "255", "100", 4512, (2003, 4, 29, 10, 31), "ALTERNAT")]),
    "no-line-end-after-the-last-entry": (
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 first\r\n"
        b"-rw-r--r-- 1 u g 6 Jan 16 2009 last",
        [("-rw-r--r--", "u", "g", 5, (2009, 1, 15, 0, 0), "first"),
         ("-rw-r--r--", "u", "g", 6, (2009, 1, 16, 0, 0), "last")]),
    "columns-that-fill-their-width": (
        b"-rw-r--r-- 1 ftp 0 1073741824 Jan 15 2009 ten digits\r\n"
        b"-rw-r--r-- 1 ownername groupname 123456789 Jan 15 2009 nine each\r\n"
        b"-rw-r--r-- 1 a_long_owner a_long_group 7 Jan 15 2009 longer\r\n",
        [("-rw-r--r--", "ftp", "0", 1073741824, (2009, 1, 15, 0, 0), "ten digits"),
         ("-rw-r--r--", "ownername", "groupname", 123456789, (2009, 1, 15, 0, 0), "nine each"),
         ("-rw-r--r--", "a_long_owner", "a_long_group", 7, (2009, 1, 15, 0, 0), "longer")]),
    "one-unreadable-line": (
        b"total 3\r\n"
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 good one\r\n"
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 nul\x00name\r\n"
        b"\x1b[31m-rw-r--r-- 1 u g 5 Jan 15 2009 red\x1b[0m\r\n"
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 good two\r\n",
        [("-rw-r--r--", "u", "g", 5, (2009, 1, 15, 0, 0), "good one"),
         ("-rw-r--r--", "u", "g", 5, (2009, 1, 15, 0, 0), "good two")]),
}


def rendered(entry):
    """The rendered line of an entry, with the de_DE short date."""
    mode, owner, group, size, wall, name, *link = entry
    date = clock = None
    if wall:
        y, mo, d, h, mi = wall
        date, clock = f"{d:02d}.{mo:02d}.{y % 100:02d}".encode(), f"{h:02d}:{mi:02d}".encode()
    enc = lambda t: None if t is None else t.encode()
    return listing_line(enc(mode), enc(owner), enc(group), size, date, clock, name.encode(),
                        link[0].encode() if link else None)


ENV = {"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8", "TZ": "America/New_York"}


@pytest.fixture(scope="module")
def layout_folders(server_root):
    for layout, (raw, _) in LAYOUTS.items():
        folder = server_root / f"layout-{layout}"
        folder.mkdir(exist_ok=True)
        (folder / ".raw-listing").write_bytes(raw)
    return server_root


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_layout_into_a_file(norv, ftp_server, layout_folders, tmp_path, layout):
    r = norv(new_object(defaultdir=tmp_path, dir_list=1),
             f"x download {ftp_server.url(f'layout-{layout}/')} listing.txt", "wait x download", env=ENV)
    assert errors(r) == [], r
    assert reports(r) == [(1, str(tmp_path / "listing.txt"))], r
    lines = (tmp_path / "listing.txt").read_bytes().split(b"\n")
    assert lines[-1] == b""
    assert lines[:-1] == [rendered(e) for e in LAYOUTS[layout][1]]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_layout_into_the_matrix(norv, ftp_server, layout_folders, tmp_path, layout):
    r = norv(new_object(defaultdir=tmp_path, dir_list=1),
             f"x download {ftp_server.url(f'layout-{layout}/')} matrix", "wait x download", "print x", env=ENV)
    assert errors(r) == [], r
    assert dump(r)[-1] == "download 1 matrix", r
    assert matrix_rows(r) == [rendered(e) for e in LAYOUTS[layout][1]]


def test_columns_are_set_off_by_a_blank(norv, ftp_server, layout_folders, tmp_path):
    """The rendered bytes themselves, not only the helper's idea of them."""
    r = norv(new_object(defaultdir=tmp_path, dir_list=1),
             f"x download {ftp_server.url('layout-columns-that-fill-their-width/')} listing.txt",
             "wait x download", env=ENV)
    assert reports(r) == [(1, str(tmp_path / "listing.txt"))], r
    assert (tmp_path / "listing.txt").read_bytes().split(b"\n")[:3] == [
        b"-rw-r--r--        ftp        0 1073741824   15.01.09 00:00 ten digits",
        b"-rw-r--r--  ownername groupname 123456789   15.01.09 00:00 nine each",
        b"-rw-r--r--  a_long_owner a_long_group        7   15.01.09 00:00 longer"]


def posts(result):
    return [line[len("x post: "):] for line in result.lines if line.startswith("x post: ")]


SKIPPED = {
    "one line, its control bytes escaped": (
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 good\r\n"
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 \x1b[31mred\x1b[0m\tand\xc2\x9bmore\r\n",
        ['trell.xfer: 1 line of the listing of {url} is in no layout the parser reads and was skipped: '
         '"-rw-r--r-- 1 u g 5 Jan 15 2009 \\x1b[31mred\\x1b[0m\\tand\\u009bmore"']),
    "two lines, the first shortened, headers not counted": (
        b"total 3\r\n"
        b" Directory of C:\\pub\r\n"
        b"\r\n"
        b"this line is no entry of any layout, and it goes on and on and on past sixty\r\n"
        b"-rw-r--r-- 1 u g 5 Jan 15 2009 good\r\n"
        b"?rw-r--r-- 1 u g 5 Jan 15 2009 not a mode\r\n",
        ['trell.xfer: 2 lines of the listing of {url} are in no layout the parser reads and were skipped; '
         'the first: "this line is no entry of any layout, and it goes on and on a..."']),
    "none": (b"total 1\r\ndrwxr-xr-x 2 u g 4096 Jan 15 2009 .\r\n-rw-r--r-- 1 u g 5 Jan 15 2009 good\r\n", []),
}


@pytest.mark.parametrize("case", SKIPPED)
def test_skipped_lines_are_told_after_the_listing(norv, ftp_server, server_root, tmp_path, case):
    raw, notices = SKIPPED[case]
    folder = server_root / f"skipped-{list(SKIPPED).index(case)}"
    folder.mkdir(exist_ok=True)
    (folder / ".raw-listing").write_bytes(raw)
    url = ftp_server.url(f"{folder.name}/")
    r = norv(new_object(defaultdir=tmp_path, dir_list=1), f"x download {url} matrix", "wait x download",
             "print x", env=ENV)
    assert dump(r)[-1] == "download 1 matrix", r
    assert [row[-4:] for row in matrix_rows(r)] == [b"good"], r
    assert posts(r) == [n.format(url=url) for n in notices], r


def test_binary_data_is_no_listing(norv, ftp_server, server_root, tmp_path):
    folder = server_root / "layout-binary"
    folder.mkdir(exist_ok=True)
    (folder / ".raw-listing").write_bytes(b"\x7fELF\x02\x01\x01\n\x03\x00\x3e\x00\n\x01\x00\x00\x00\n" * 4)
    r = norv(new_object(defaultdir=tmp_path, dir_list=1),
             f"x download {ftp_server.url('layout-binary/')} listing.txt", "wait x download", env=ENV)
    assert errors(r) == ["trell.xfer: error parsing directory listing. aborting"], r
    assert reports(r) == [(0, str(tmp_path / "listing.txt"))], r
    assert not (tmp_path / "listing.txt").exists()  # the partial file is deleted
