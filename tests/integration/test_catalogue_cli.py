# ctest-timeout: 300
"""`vantor nodes`, `vantor subs` and `vantor events` against real peers: what
one process writes the next one reads, bad input and cut-off writes change
nothing, subscriptions are fetched from a local HTTP server (directly, through
danted and through ss-server), the probe's online country formats, and the
terminate action on real processes."""

import base64
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

import peers
from catalogue_env import ConfigHome, RecordingHttpServer, stream_without_length


def b64(data):
    return base64.b64encode(data.encode()).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data.encode()).decode().rstrip("=")


def ss_link(host, port, name, method="aes-256-gcm", password="secret"):
    return f"ss://{b64(method + ':' + password)}@{host}:{port}#{name}"


def ssr_link(host, port, name, group="", password="pw:with:colons", obfsparam=""):
    query = f"obfsparam={b64url(obfsparam)}&remarks={b64url(name)}"
    if group:
        query += f"&group={b64url(group)}"
    body = f"{host}:{port}:auth_aes128_md5:aes-256-cfb:http_simple:{b64url(password)}/?{query}"
    return "ssr://" + b64url(body)


def node_lines(home, test):
    """`nodes list` as rows of (mark, id, group, kind, text, latency, country)."""
    out = home.ok(test, "nodes", "list")
    return [line.split("\t") for line in out.splitlines() if line]


class NodesCommand(unittest.TestCase):
    def setUp(self):
        self.home = ConfigHome()
        self.addCleanup(self.home.remove)

    def test_nodes_survive_restarts_and_ids_are_never_reused(self):
        h = self.home
        self.assertIn("added node 0", h.ok(self, "nodes", "add", ss_link("10.9.0.1", 8388, "first")))
        h.ok(self, "nodes", "add", ssr_link("10.9.0.2", 443, "second", group="Mine"))
        h.ok(self, "nodes", "add", "socks5://user:pa%3Ass@10.9.0.3:1080")
        self.assertEqual(os.stat(h.path("nodes.ini")).st_mode & 0o777, 0o600)
        rows = node_lines(h, self)
        self.assertEqual([r[1] for r in rows], ["0", "2", "1"])  # grouped: Default Group, then Mine
        self.assertEqual(rows[0][2:6], ["Default Group", "SR", "[SR] first", "-"])
        self.assertEqual(rows[2][2:5], ["Mine", "SR", "[SR] second"])
        self.assertEqual(rows[1][4], "[S5] 10.9.0.3:1080")

        # The node file keeps what the links said, including the passwords.
        text = h.read("nodes.ini").decode()
        self.assertIn("password=pw:with:colons", text)
        self.assertIn("password=pa:ss", text)

        h.ok(self, "nodes", "select", "2")
        self.assertEqual(h.ok(self, "settings", "get", "LastUsedNodeId").strip(), "2")
        self.assertEqual([r[1] for r in node_lines(h, self) if r[0] == "*"], ["2"])
        h.ok(self, "nodes", "remove", "2")
        self.assertEqual(h.ok(self, "settings", "get", "LastUsedNodeId").strip(), "-1")
        self.assertIn("added node 3", h.ok(self, "nodes", "add", ss_link("10.9.0.4", 8388, "fourth")))

    def test_batch_import_splits_at_commas_blanks_and_lines(self):
        h = self.home
        batch = (ss_link("10.9.1.1", 1, "a") + ", " + ssr_link("10.9.1.2", 2, "b") + "\r\n" +
                 ss_link("10.9.1.3", 3, "c") + " not-a-link\n")
        path = os.path.join(h.root, "links.txt")
        with open(path, "w") as f:
            f.write(batch)
        self.assertIn("added 3 nodes", h.ok(self, "nodes", "import", path))
        self.assertEqual(len(node_lines(h, self)), 3)

    def test_import_names_every_line_not_added(self):
        h = self.home
        lines = [ss_link("10.9.3.1", 8388, "one"),
                 "socks5://user:pw@10.9.3.2:1080 socks4://10.9.3.3:1081",
                 ssr_link("10.9.3.4", 443, "four"),
                 "ss://bm9wZQ",
                 ss_link("10.9.3.5", 8388, "typo", method="aes-256-gmc"),
                 f"ss://{b64('aes-256-gcm:pw')}@10.9.3.6:8388/?plugin=obfs-local%3Bobfs%3Dhttp#obfs",
                 "",
                 "vmess://abc, socks4a://10.9.3.7:1082"]
        path = os.path.join(h.root, "links.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines))
        code, out, err = h.run("nodes", "import", path)
        self.assertEqual(code, 0, err)
        self.assertIn("added 6 nodes, 3 not added", out)
        refused = [line for line in err.splitlines() if " line " in line]
        self.assertEqual(len(refused), 3, err)
        self.assertIn("links.txt line 4: Can not resolve this link.", refused[0])
        self.assertIn("line 5: Unsupported encryption: aes-256-gmc", refused[1])
        self.assertIn("line 8:", refused[2])
        self.assertIn("vmess", refused[2])
        rows = node_lines(h, self)
        self.assertEqual(sorted(r[3] for r in rows), ["S4", "S4", "S5", "SR", "SR", "SR"])
        # The plugin link keeps its plugin in the node file.
        stored = h.read("nodes.ini").decode()
        self.assertIn("plugin=obfs-local\nplugin_opts=obfs=http\n", stored)
        self.assertIn("[S5] 10.9.3.2:1080", [r[4] for r in rows])
        self.assertNotIn("aes-256-gmc", h.read("nodes.ini").decode())

        # One at a time, the bad cipher is refused with the same words;
        # "none" given as such is still taken.
        before = h.read("nodes.ini")
        code, _, err = h.run("nodes", "add", lines[4])
        self.assertEqual(code, 2, err)
        self.assertIn("Unsupported encryption: aes-256-gmc", err)
        self.assertEqual(h.read("nodes.ini"), before)
        h.ok(self, "nodes", "add", "ss://none:pw@10.9.3.8:8388")
        self.assertIn("method=none", h.read("nodes.ini").decode())

    def test_bad_input_gets_one_line_and_writes_nothing(self):
        h = self.home
        h.ok(self, "nodes", "add", ss_link("10.9.0.1", 8388, "keep"))
        before = h.read("nodes.ini")
        empty = os.path.join(h.root, "empty.txt")
        junk = os.path.join(h.root, "junk.txt")
        with open(empty, "w") as f:
            f.write(" \n")
        with open(junk, "w") as f:
            f.write("http://example.com/ nothing here")
        cases = [(["nodes", "add", "ss://bm9wZQ"], "Can not resolve this link."),
                 (["nodes", "add", "vmess://abc"], "Can not resolve this link."),
                 (["nodes", "import", empty], "Input shadowsocks server link please."),
                 (["nodes", "import", os.path.join(h.root, "missing.txt")], "missing.txt"),
                 (["nodes", "remove", "7"], "no node with id 7"),
                 (["nodes", "select", "x"], "not a node id"),
                 (["subs", "add", "ftp://example.com/"], "not an http"),
                 (["subs", "remove", "http://nowhere/"], "no such subscription"),
                 (["events", "add", "9", "0", "x"], "unknown event"),
                 (["events", "add", "0", "0", ""], "empty")]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = h.run(*args)
                self.assertEqual(code, 2, out + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(message, err)
        # A file without a link names each piece it refused, then says so.
        code, out, err = h.run("nodes", "import", junk)
        self.assertEqual(code, 2, out + err)
        self.assertEqual(len(err.strip().splitlines()), 4, err)
        self.assertIn("no share link", err.strip().splitlines()[-1])
        self.assertEqual(h.read("nodes.ini"), before)
        self.assertFalse(os.path.exists(h.path("ssrsubscriptions.ini")))
        self.assertFalse(os.path.exists(h.path("event.ini")))

    def test_cut_off_write_leaves_the_previous_file(self):
        h = self.home
        for i in range(3):
            h.ok(self, "nodes", "add", ss_link(f"10.9.2.{i}", 8388, f"n{i}"))
        h.ok(self, "subs", "add", "http://127.0.0.1:9/sub")
        h.ok(self, "events", "add", "0", "1", "browser")
        saved = {name: h.read(name) for name in ("nodes.ini", "ssrsubscriptions.ini", "event.ini")}
        # Every file the next runs write is cut off after 60 bytes.
        for args in (["nodes", "add", ss_link("10.9.2.9", 8388, "late")],
                     ["subs", "add", "http://127.0.0.1:9/other"],
                     ["events", "add", "1", "0", "other"]):
            with self.subTest(args=args[:2]):
                code, _, err = h.run(*args, file_size_limit=60)
                self.assertEqual(code, 1, err)
                self.assertIn("cannot save", err)
        for name, content in saved.items():
            self.assertEqual(h.read(name), content, name)
        self.assertEqual(sorted(os.listdir(os.path.dirname(h.path("nodes.ini")))),
                         ["event.ini", "localhost.ini", "nodes.ini", "ssrsubscriptions.ini"])
        self.assertEqual(len(node_lines(h, self)), 3)


class Subscriptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mixed = "\n".join([ss_link("10.8.0.1", 8388, "ss-one"),
                           ssr_link("10.8.0.2", 443, "ssr-two", group="Provider"),
                           ssr_link("10.8.0.3", 443, "ssr-three", group="Provider", obfsparam="own.example")])
        wrapped = "\n".join(b64(mixed)[i:i + 76] for i in range(0, len(b64(mixed)), 76))
        cls.next_body = base64.urlsafe_b64encode(
            "\n".join([ssr_link("10.8.0.2", 443, "ssr-two", group="Provider"),
                       ssr_link("10.8.0.4", 443, "ssr-four", group="Provider")]).encode()).rstrip(b"=")
        cls.mixed_body = wrapped.encode()
        cls.http = RecordingHttpServer({
            "/mixed": (200, cls.mixed_body),
            "/next": (200, cls.next_body),
            "/empty": (200, b""),
            "/garbage": (200, os.urandom(4096)),
            "/huge": stream_without_length(50 * 1024 * 1024),
        })
        cls.addClassCleanup(cls.http.stop)

    def setUp(self):
        self.home = ConfigHome()
        self.addCleanup(self.home.remove)

    def subscribe(self, path, *extra):
        url = self.http.base + path
        self.home.ok(self, "subs", "add", url, *extra)
        return url

    def test_refresh_replaces_the_groups_nodes_and_keeps_the_selected_one(self):
        h = self.home
        h.ok(self, "nodes", "add", ss_link("10.9.0.1", 8388, "mine"))
        url = self.subscribe("/mixed", "--frequency", "0", "--obfs-param", "cdn.example")
        self.assertIn("3 nodes in group Provider", h.ok(self, "subs", "refresh", url))
        rows = node_lines(h, self)
        self.assertEqual([r[4] for r in rows], ["[SR] mine", "[SR] ss-one", "[SR] ssr-two", "[SR] ssr-three"])
        self.assertEqual({r[2] for r in rows[1:]}, {"Provider"})
        text = h.read("nodes.ini").decode()
        self.assertIn("obfsparam=cdn.example", text)  # empty parameter filled from the subscription
        self.assertIn("obfsparam=own.example", text)
        listed = h.ok(self, "subs", "list").split("\t")
        self.assertEqual(listed[1:3], ["Provider", "Every time"])
        self.assertNotEqual(listed[3], "-")

        # The next answer drops two nodes and adds one; the selected node is
        # still offered and keeps its id.
        selected = next(r[1] for r in rows if r[4] == "[SR] ssr-two")
        h.ok(self, "nodes", "select", selected)
        self.http.routes["/mixed"] = (200, self.next_body)
        try:
            out = h.ok(self, "subs", "refresh")
        finally:
            self.http.routes["/mixed"] = (200, self.mixed_body)
        self.assertIn("(1 added, 2 removed)", out)
        rows = node_lines(h, self)
        self.assertEqual([r[4] for r in rows], ["[SR] mine", "[SR] ssr-two", "[SR] ssr-four"])
        self.assertEqual([r[1] for r in rows if r[0] == "*"], [selected])

    def test_two_subscriptions_on_one_host_keep_each_others_nodes(self):
        h = self.home
        self.http.routes["/first"] = (200, "\n".join([ss_link("10.7.0.1", 8388, "f1"),
                                                      ss_link("10.7.0.2", 8388, "f2")]).encode())
        self.http.routes["/second"] = (200, "\n".join([ss_link("10.7.1.1", 8388, "s1"),
                                                       ss_link("10.7.1.2", 8388, "s2", method="aes-256-gmc"),
                                                       "not a link at all",
                                                       ss_link("10.7.1.3", 8388, "s3")]).encode())
        first, second = self.subscribe("/first"), self.subscribe("/second")
        h.ok(self, "nodes", "add", ss_link("10.7.2.1", 8388, "by-hand"))
        self.assertIn("(2 added, 0 removed)", h.ok(self, "subs", "refresh", first))
        code, out, err = h.run("subs", "refresh", second)
        self.assertEqual(code, 0, err)
        self.assertIn("(2 added, 0 removed, 2 lines not added)", out)
        self.assertIn(f"{second}: line 2: Unsupported encryption: aes-256-gmc", err)
        self.assertIn(f"{second}: line 3: not a link", err)
        # Both default to the host's name as their group; a refresh of either
        # replaces its own nodes only.
        for _ in range(2):
            out = h.ok(self, "subs", "refresh")
            self.assertIn(f"{first}: 2 nodes in group 127.0.0.1 (2 added, 2 removed)", out)
            self.assertIn(f"{second}: 2 nodes in group 127.0.0.1 (2 added, 2 removed", out)
        names = sorted(r[4] for r in node_lines(h, self))
        self.assertEqual(names, ["[SR] by-hand", "[SR] f1", "[SR] f2", "[SR] s1", "[SR] s3"])

        # A node file from before nodes named their subscription: the group is
        # shared, so a refresh takes over only the nodes it offers again.
        text = h.read("nodes.ini").decode()
        text = text.replace("format=2", "format=1")
        h.write("nodes.ini", "\n".join(l for l in text.splitlines() if not l.startswith("subscription=")))
        self.http.routes["/first"] = (200, ss_link("10.7.0.1", 8388, "f1").encode())
        out = h.ok(self, "subs", "refresh", first)
        self.assertIn("(1 added, 1 removed)", out)
        names = sorted(r[4] for r in node_lines(h, self))
        self.assertEqual(names, ["[SR] by-hand", "[SR] f1", "[SR] f2", "[SR] s1", "[SR] s3"])

    def test_failed_fetches_change_no_node(self):
        h = self.home
        good = self.subscribe("/next")
        h.ok(self, "subs", "refresh", good)
        nodes_before = h.read("nodes.ini")
        cases = {"/missing": "status 404", "/empty": "the subscription is empty",
                 "/garbage": "no ss:// or ssr:// links", "/huge": "larger than 16 MiB"}
        for path, message in cases.items():
            with self.subTest(path=path):
                url = self.subscribe(path)
                subs_before = h.read("ssrsubscriptions.ini")
                started = time.monotonic()
                code, _, err = h.run("subs", "refresh", url)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(h.read("nodes.ini"), nodes_before)
                self.assertEqual(h.read("ssrsubscriptions.ini"), subs_before)

    def test_refresh_through_a_socks5_fetch_proxy(self):
        h = self.home
        danted = peers.Danted(external="127.0.0.2")
        self.addCleanup(danted.stop)
        guarded = RecordingHttpServer({"/sub": (200, self.next_body)}, only_from="127.0.0.2")
        self.addCleanup(guarded.stop)
        h.ok(self, "nodes", "add", f"socks5://127.0.0.1:{danted.port}")
        url = guarded.base + "/sub"
        h.ok(self, "subs", "add", url, "--proxy", "0")
        self.assertIn("2 nodes", h.ok(self, "subs", "refresh", url))
        self.assertEqual(guarded.requests, [("127.0.0.2", "/sub")])
        self.assertIn(f"127.0.0.1:{danted.port}", h.ok(self, "subs", "list"))
        # Without the proxy the server refuses us: the fetch went through danted.
        h.ok(self, "subs", "remove", url)
        h.ok(self, "subs", "add", url)
        code, _, err = h.run("subs", "refresh", url)
        self.assertEqual(code, 1)
        self.assertIn("status 403", err)

    def test_refresh_through_a_shadowsocks_fetch_proxy(self):
        h = self.home
        server = peers.SsServer("chacha20-ietf-poly1305", "fetch-secret")
        self.addCleanup(server.stop)
        h.ok(self, "nodes", "add", f"ss://chacha20-ietf-poly1305:fetch-secret@127.0.0.1:{server.port}")
        url = self.http.base + "/next"
        h.ok(self, "subs", "add", url, "--proxy", "0")
        self.assertIn("2 nodes", h.ok(self, "subs", "refresh", url))
        server.stop()
        code, _, err = h.run("subs", "refresh", url)
        self.assertEqual(code, 1, err)


class DamagedFiles(unittest.TestCase):
    def setUp(self):
        self.home = ConfigHome()
        self.addCleanup(self.home.remove)

    def kept(self, name):
        folder = os.path.dirname(self.home.path(name))
        return [f for f in os.listdir(folder) if f.startswith(name + ".damaged-")]

    def test_nul_in_the_node_file_loses_no_node(self):
        h = self.home
        for i in range(3):
            h.ok(self, "nodes", "add", ss_link(f"10.9.5.{i}", 8388, f"n{i}"))
        text = h.read("nodes.ini")
        at = text.index(b"[node1]")
        damaged = text[:at] + b"\0" + text[at:]
        h.write("nodes.ini", damaged)
        line = damaged[:at].count(b"\n") + 1
        code, out, err = h.run("nodes", "list")
        self.assertEqual(code, 0, err)
        self.assertEqual(len(out.splitlines()), 3, out)
        self.assertIn(f"nodes.ini: line {line}: NUL byte", err)

        h.ok(self, "nodes", "add", ss_link("10.9.5.9", 8388, "n9"))
        self.assertEqual(len(node_lines(h, self)), 4)
        kept = self.kept("nodes.ini")
        self.assertEqual(len(kept), 1)
        with open(os.path.join(os.path.dirname(h.path("nodes.ini")), kept[0]), "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertNotIn(b"\0", h.read("nodes.ini"))

    def test_utf16_settings_are_read_and_garbage_is_kept(self):
        h = self.home
        text = "[basic]\r\ntesturl=http://example.test/probe\r\nnTcpWindow=65535\r\nDelayedConnect=7\r\n"
        for encoding in ("utf-16-le", "utf-16-be", "utf-8-sig"):
            with self.subTest(encoding=encoding):
                bom = {"utf-16-le": b"\xff\xfe", "utf-16-be": b"\xfe\xff", "utf-8-sig": b""}[encoding]
                h.write("config.ini", bom + text.encode(encoding))
                code, out, err = h.run("settings", "get", "testurl")
                self.assertEqual((code, out.strip(), err), (0, "http://example.test/probe", ""))
                h.ok(self, "settings", "set", "DelayedConnect", "9")
                saved = h.read("config.ini").decode()
                self.assertIn("testurl=http://example.test/probe", saved)
                self.assertIn("nTcpWindow=65535", saved)
                self.assertIn("DelayedConnect=9", saved)
        self.assertEqual(self.kept("config.ini"), [])

        h.write("config.ini", b"\x89PNG\x1a\x00\x00\x13binary\n[basic]\ntesturl=x\n")
        code, out, err = h.run("settings", "get", "testurl")
        self.assertEqual((code, out.strip()), (0, "x"))
        self.assertIn("config.ini: line 1:", err)
        h.ok(self, "settings", "set", "DelayedConnect", "3")
        self.assertEqual(len(self.kept("config.ini")), 1)

    def test_leftovers_of_a_killed_save_go_at_start(self):
        h = self.home
        h.ok(self, "nodes", "add", ss_link("10.9.6.1", 8388, "one"))
        gone = subprocess.Popen(["true"])
        gone.wait()
        folder = os.path.dirname(h.path("nodes.ini"))
        stale = f"nodes.ini.tmp-{gone.pid}-AbC123"
        alive = f"nodes.ini.tmp-{os.getpid()}-AbC123"
        for name in (stale, alive, "mine.tmp-notours"):
            h.write(name, "partial")
        h.ok(self, "nodes", "list")
        left = os.listdir(folder)
        self.assertNotIn(stale, left)
        self.assertIn(alive, left)
        self.assertIn("mine.tmp-notours", left)


class ProbeCountry(unittest.TestCase):
    """The online formats, each served locally for a loopback node the local
    GeoIP data does not know (127.0.0.2 answers ping on every Linux)."""

    ANSWERS = [
        ("/json/127.0.0.2", b'{"country_code":"DE","country_name":"Germany","region_name":"Hesse"}', "DE"),
        ("/json/127.0.0.2", b'{"status":"success","countryCode":"JP","country":"Japan","regionName":"Tokyo"}', "JP"),
        ("/127.0.0.2/country", b"SG\n", "SG"),
        ("/service/getIpInfo.php?ip=127.0.0.2", b'{"code":0,"data":{"country_id":"FR","country":"France"}}', "FR"),
    ]

    def test_each_online_format(self):
        for position, (path, body, code) in enumerate(self.ANSWERS):
            with self.subTest(format=position):
                home = ConfigHome()
                self.addCleanup(home.remove)
                server = RecordingHttpServer({path: (200, body)})
                self.addCleanup(server.stop)
                # Only this format's position names a service: the others stay silent.
                services = ["", "", "", ""]
                services[position] = server.base
                home.ok(self, "settings", "set", "GeoServices", ",".join(services))
                home.ok(self, "nodes", "add", "socks5://127.0.0.2:1080")
                out = home.ok(self, "nodes", "list", "--probe")
                fields = out.strip().split("\t")
                self.assertEqual(fields[6], code, out)
                self.assertRegex(fields[5], r"^\d+ ms$")
                self.assertEqual(server.requests, [("127.0.0.1", path)])
                # The country is kept in the node file: no second lookup.
                home.ok(self, "nodes", "list", "--probe")
                self.assertEqual(len(server.requests), 1)


class EventActions(unittest.TestCase):
    def test_terminate_ends_exactly_the_processes_with_that_name(self):
        home = ConfigHome()
        self.addCleanup(home.remove)
        folder = tempfile.mkdtemp(prefix="vantor-events-")
        self.addCleanup(shutil.rmtree, folder, True)
        name = "vt-helper-" + uuid.uuid4().hex[:8]
        helper = os.path.join(folder, name)
        other = os.path.join(folder, name + "-other")
        sleep = shutil.which("sleep")
        shutil.copy(sleep, helper)
        shutil.copy(sleep, other)
        procs = [subprocess.Popen([helper, "300"]) for _ in range(3)]
        bystander = subprocess.Popen([other, "300"])
        for p in procs + [bystander]:
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
        home.ok(self, "events", "add", "0", "0", name.upper())  # the name compares ignoring case
        home.ok(self, "events", "add", "1", "1", name + "-other")
        self.assertIn("0\tBefore Connect\t0\tTerminatae process", home.ok(self, "events", "list"))

        self.assertIn("ran 0 actions", home.ok(self, "events", "run", "2"))
        self.assertIsNone(procs[0].poll())
        code, out, err = home.run("events", "run", "1")
        self.assertEqual(err.strip(), f"Please close this process: {name}-other")
        self.assertIsNone(bystander.poll())

        self.assertIn("ran 1 actions", home.ok(self, "events", "run", "Before Connect"))
        for p in procs:
            self.assertIsNotNone(p.wait(timeout=10))
        self.assertIsNone(bystander.poll())

        home.ok(self, "events", "remove", "0", "0", name)
        home.ok(self, "events", "remove", "1", "1", name + "-other")
        self.assertFalse(os.path.exists(home.path("event.ini")))


if __name__ == "__main__":
    unittest.main()
