// Subscription answers in the JSON server-list and Clash formats, and the
// Shadowsocks plugin fields through links and the node file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/node_file.h"
#include "catalogue/node_mgr.h"
#include "catalogue/share_link.h"
#include "catalogue/subscription_formats.h"
#include "catalogue/subscription_refresh.h"

namespace vantor {
namespace {

struct Parsed {
  bool ok = false;
  std::vector<NodeParams> nodes;
  std::string error;
  std::vector<RefusedLine> refused;
};

Parsed parse(const std::string& body) {
  Parsed p;
  p.ok = parseSubscriptionBody(body, p.nodes, p.error, &p.refused);
  return p;
}

TEST(SubscriptionFormat, DetectedByContent) {
  EXPECT_EQ(detectSubscriptionFormat("  \n{\"servers\": []}"), SubscriptionFormat::kServerJson);
  EXPECT_EQ(detectSubscriptionFormat("\xEF\xBB\xBF{}"), SubscriptionFormat::kServerJson);
  EXPECT_EQ(detectSubscriptionFormat("port: 7890\nproxies:\n  - {}\n"), SubscriptionFormat::kClashYaml);
  EXPECT_EQ(detectSubscriptionFormat("proxies :\n"), SubscriptionFormat::kClashYaml);
  // An indented key or a word that only starts alike is not the list.
  EXPECT_EQ(detectSubscriptionFormat("a:\n  proxies:\n"), SubscriptionFormat::kLinks);
  EXPECT_EQ(detectSubscriptionFormat("proxies-x: 1\n"), SubscriptionFormat::kLinks);
  EXPECT_EQ(detectSubscriptionFormat("c3M6Ly9hYmM="), SubscriptionFormat::kLinks);
  EXPECT_EQ(detectSubscriptionFormat("ss://YWVzLTI1Ni1nY206cA@h:1\n"), SubscriptionFormat::kLinks);
  EXPECT_EQ(detectSubscriptionFormat(""), SubscriptionFormat::kLinks);
}

TEST(ServerJson, EntriesBecomeNodesOrReasons) {
  Parsed p = parse(R"({"version": 1, "servers": [
  {"remarks": "a", "server": " 10.0.0.1 ", "server_port": 8388, "password": "p", "method": "aes-256-gcm",
   "plugin": "obfs-local", "plugin_opts": "obfs=tls;obfs-host=x.example"},
  {"remarks": "b", "server": "h.example", "server_port": "443", "password": "p", "method": "chacha20-ietf-poly1305"},
  {"remarks": "c", "server": "h", "server_port": 70000, "password": "p", "method": "aes-256-gcm"},
  {"remarks": "d", "server": "h", "server_port": 1, "password": "p", "method": "rot13"},
  {"remarks": "e", "server": 5, "server_port": 1, "password": "p", "method": "aes-256-gcm"},
  {"server": "h", "server_port": 1, "password": "", "method": "aes-256-gcm"},
  [1, 2],
  {"server": "h", "server_port": 1, "password": "p", "method": "aes-256-gcm", "plugin": "../bin/sh"},
  {"server": "a b?c", "server_port": 1, "password": "p", "method": "aes-256-gcm"}
]})");
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.nodes.size(), 2u);
  const NodeParams& a = p.nodes[0];
  EXPECT_EQ(a.type, kNodeShadowsocks);
  EXPECT_EQ(a.server, "10.0.0.1");
  EXPECT_EQ(a.server_port, 8388);
  EXPECT_EQ(a.remarks, "a");
  EXPECT_EQ(a.plugin, "obfs-local");
  EXPECT_EQ(a.plugin_opts, "obfs=tls;obfs-host=x.example");
  EXPECT_EQ(a.protocol, "origin");
  EXPECT_EQ(a.obfs, "plain");
  EXPECT_EQ(p.nodes[1].server_port, 443);  // a port written as text
  EXPECT_TRUE(p.nodes[1].plugin.empty());
  ASSERT_EQ(p.refused.size(), 7u);
  EXPECT_EQ(p.refused[6].reason, "server entry 9: the server is not a host name or IPv4 address");
  EXPECT_EQ(p.refused[5].reason, "server entry 8: the plugin name is not a program name");
  EXPECT_EQ(p.refused[0].line, 5);
  EXPECT_EQ(p.refused[0].reason, "server \"c\": no valid port");
  EXPECT_EQ(p.refused[1].reason, "server \"d\": Unsupported encryption: rot13");
  EXPECT_EQ(p.refused[2].reason, "server \"e\": a text field holds something else than text");
  EXPECT_EQ(p.refused[3].reason, "server entry 6: no password");
  EXPECT_EQ(p.refused[4].line, 9);
  EXPECT_EQ(p.refused[4].reason, "server entry 7: not an object");
}

TEST(ServerJson, DamagedOrEmptyAnswersAreErrors) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{\"servers\": [", "the answer is not valid JSON"},
      {"{\"servers\": []} trailing", "the answer is not valid JSON"},
      {"{\"servers\": {}}", "the JSON answer has no \"servers\" list"},
      {"{\"version\": 2, \"servers\": []}", "the JSON server list has an unknown version"},
      {"{\"servers\": []}", "the server list is empty"},
      {"{\"servers\": [{\"server\": \"h\"}]}",
       "no usable server in the answer (line 1: server entry 1: no valid port)"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.body);
    EXPECT_FALSE(p.ok) << c.body;
    EXPECT_TRUE(p.nodes.empty()) << c.body;
    EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << c.body << " -> " << p.error;
  }
  // Nesting far deeper than any list is refused, not followed down the stack.
  Parsed deep = parse("{\"servers\": " + std::string(200000, '['));
  EXPECT_FALSE(deep.ok);
  EXPECT_NE(deep.error.find("not valid JSON"), std::string::npos) << deep.error;
}

TEST(ClashYaml, ProxiesOfEachKind) {
  Parsed p = parse(R"(mixed-port: 7890
proxies:
  - {name: plain, type: ss, server: 1.1.1.1, port: 8388, cipher: aes-256-gcm, password: "p:1"}
  - name: http-obfs
    type: ss
    server: 1.1.1.2
    port: "8389"
    cipher: aes-128-gcm
    password: p
    plugin: obfs
    plugin-opts: {mode: http, host: "a;b.example"}
  - name: ws
    type: ss
    server: 1.1.1.3
    port: 443
    cipher: aes-128-gcm
    password: p
    plugin: v2ray-plugin
    plugin-opts: {mode: websocket, path: /ws, tls: false}
  - name: r
    type: ssr
    server: 1.1.1.4
    port: 9
    cipher: rc4-md5
    password: p
    protocol: auth_sha1_v4_compatible
    protocolparam: pp
    obfs: http_simple
    obfs-param: o.example
  - {name: s, type: socks5, server: 1.1.1.5, port: 1080}
)");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.refused.empty());
  ASSERT_EQ(p.nodes.size(), 5u);
  EXPECT_EQ(p.nodes[0].password, "p:1");
  EXPECT_TRUE(p.nodes[0].plugin.empty());
  EXPECT_EQ(p.nodes[1].server_port, 8389);
  EXPECT_EQ(p.nodes[1].plugin, "obfs-local");
  EXPECT_EQ(p.nodes[1].plugin_opts, "obfs=http;obfs-host=a\\;b.example");  // ";" in a value is escaped
  EXPECT_EQ(p.nodes[2].plugin, "v2ray-plugin");
  EXPECT_EQ(p.nodes[2].plugin_opts, "mode=websocket;path=/ws");
  const NodeParams& r = p.nodes[3];
  EXPECT_EQ(r.protocol, "auth_sha1_v4");
  EXPECT_EQ(r.protocolparam, "pp");
  EXPECT_EQ(r.obfs, "http_simple");
  EXPECT_EQ(r.obfsparam, "o.example");
  EXPECT_EQ(r.method, "rc4-md5");
  EXPECT_EQ(p.nodes[4].type, kNodeSocks5);
  EXPECT_TRUE(p.nodes[4].username.empty());
  for (const NodeParams& n : p.nodes) EXPECT_TRUE(unstorableNodeReason(n).empty()) << n.remarks;
}

TEST(ClashYaml, RefusedEntriesNameLineAndReason) {
  Parsed p = parse(R"(proxies:
  - {name: ok, type: ss, server: h, port: 1, cipher: aes-256-gcm, password: p}
  - {name: t, type: trojan, server: h, port: 1}
  - {name: o, type: ss, server: h, port: 1, cipher: aes-256-gcm, password: p, plugin: obfs}
  - {name: q, type: ss, server: h, port: 1, cipher: aes-256-gcm, password: p, plugin: v2ray-plugin,
     plugin-opts: {mode: quic}}
  - {name: c, type: ss, server: h, port: 1, cipher: 2022-blake3-aes-128-gcm, password: p}
  - {name: x, type: ssr, server: h, port: 1, cipher: aes-256-cfb, password: p, protocol: nope, obfs: plain}
  - {name: tls, type: socks5, server: h, port: 1, tls: true}
  - {name: port, type: ss, server: h, port: [1], cipher: aes-256-gcm, password: p}
  - just a text
  - {type: ss, server: h, port: 1, cipher: aes-256-gcm, password: p, plugin: obfs, plugin-opts: [1]}
)");
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.nodes.size(), 1u);
  std::vector<std::string> expected = {
      "proxy \"t\": type trojan is not supported",
      "proxy \"o\": plugin obfs without a mode",
      "proxy \"q\": plugin v2ray-plugin mode quic is not supported",
      "proxy \"c\": Unsupported encryption: 2022-blake3-aes-128-gcm",
      "proxy \"x\": protocol nope is not supported",
      "proxy \"tls\": SOCKS 5 over TLS is not supported",
      "proxy \"port\": no valid port",
      "proxy entry 9: not a map",
      "proxy entry 10: plugin-opts is not a map",
  };
  ASSERT_EQ(p.refused.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(p.refused[i].reason, expected[i]);
  EXPECT_EQ(p.refused[0].line, 3);
  EXPECT_EQ(p.refused[3].line, 7);  // the entry after the one over two lines
}

TEST(ClashYaml, DamagedAnswersAreErrors) {
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"proxies:\n  - {name: a\n", "the answer is not valid YAML (line "},
      {"proxies: 5\n", "the YAML answer has no \"proxies\" list"},
      {"proxies: []\n", "the proxies list is empty"},
      {"proxies:\n  - {type: vmess}\n", "no usable proxy in the answer (line 2: proxy entry 1: type vmess"},
      {"proxies:\n" + std::string(100000, '['), "the answer is not valid YAML"},
      {"proxies:\n  - &a [*a]\n", "no usable proxy"},
      // A Clash configuration written as JSON goes to the same reader.
      {"{\"proxies\": [{\"type\": \"http\"}]}", "no usable proxy in the answer (line 1: proxy entry 1: type http"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.body);
    EXPECT_FALSE(p.ok) << c.body.substr(0, 40);
    EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << c.body.substr(0, 40) << " -> " << p.error;
  }
}

TEST(ClashYaml, PluginMapping) {
  std::string plugin, opts, reason;
  ASSERT_TRUE(clashPlugin("v2ray-plugin", {{"host", "h=1"}, {"path", "/a\\b"}, {"tls", "true"}}, plugin, opts, reason));
  EXPECT_EQ(plugin, "v2ray-plugin");
  EXPECT_EQ(opts, "mode=websocket;host=h\\=1;path=/a\\\\b;tls");
  ASSERT_TRUE(clashPlugin("obfs", {{"mode", "tls"}}, plugin, opts, reason));
  EXPECT_EQ(plugin, "obfs-local");
  EXPECT_EQ(opts, "obfs=tls");
  EXPECT_FALSE(clashPlugin("obfs", {{"mode", "websocket"}}, plugin, opts, reason));
  EXPECT_EQ(reason, "plugin obfs mode websocket is not supported");
  EXPECT_FALSE(clashPlugin("shadow-tls", {}, plugin, opts, reason));
  EXPECT_EQ(reason, "plugin shadow-tls is not supported");
}

TEST(PluginLink, ParsesAndRoundTripsThroughExport) {
  const char* links[] = {
      "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.bing.com#Node%201",
      // No "/" before the query, a lower-case escape, other parameters.
      "ss://YWVzLTI1Ni1nY206cGFzcw@h.example:443?x=1&plugin=v2ray-plugin%3bmode%3dwebsocket%3bpath%3D%2Fw%3Btls",
      // An "@" left unencoded in the options is not taken for the host's.
      "ss://YWVzLTI1Ni1nY206cGFzcw@h.example:443/?plugin=v2ray-plugin;host=a@b",
  };
  struct Want {
    std::string server, plugin, opts, remarks;
  } wants[] = {
      {"1.2.3.4", "obfs-local", "obfs=http;obfs-host=www.bing.com", "Node 1"},
      {"h.example", "v2ray-plugin", "mode=websocket;path=/w;tls", ""},
      {"h.example", "v2ray-plugin", "host=a@b", ""},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    std::string reason;
    auto node = parseLink(links[i], reason);
    ASSERT_TRUE(node) << links[i] << ": " << reason;
    EXPECT_EQ(node->server, wants[i].server);
    EXPECT_EQ(node->plugin, wants[i].plugin);
    EXPECT_EQ(node->plugin_opts, wants[i].opts);
    EXPECT_EQ(node->remarks, wants[i].remarks);
    EXPECT_EQ(node->method, "aes-256-gcm");
    EXPECT_EQ(node->password, "pass");
    // Export and parse again: the same fields; export again: the same text.
    std::string exported = shareLink(*node);
    auto back = parseLink(exported, reason);
    ASSERT_TRUE(back) << exported;
    EXPECT_EQ(back->plugin, node->plugin);
    EXPECT_EQ(back->plugin_opts, node->plugin_opts);
    EXPECT_EQ(back->server, node->server);
    EXPECT_EQ(back->server_port, node->server_port);
    EXPECT_EQ(back->remarks, node->remarks);
    EXPECT_EQ(back->password, node->password);
    EXPECT_EQ(shareLink(*back), exported);
  }
  EXPECT_EQ(
      shareLink(*parseLink(links[0])),
      "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.bing.com#Node%201");
  // The name is run from PATH later: no path, option, blank or ";".
  for (const char* bad : {"%2Fusr%2Fbin%2Fobfs-local", "-x", "obfs%20local", "..", "a%00b"}) {
    std::string why;
    EXPECT_FALSE(parseLink(std::string("ss://YWVzLTI1Ni1nY206cGFzcw@h:1/?plugin=") + bad, why)) << bad;
    EXPECT_EQ(why, "the plugin name is not a program name");
  }
  // A written-out password with "@" and "?" still ends at the host.
  auto odd = parseLink("ss://aes-256-gcm:p@x?y@h.example:8388/?plugin=obfs-local%3Bobfs%3Dtls");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->password, "p@x?y");
  EXPECT_EQ(odd->server, "h.example");
  EXPECT_EQ(odd->plugin_opts, "obfs=tls");
  EXPECT_TRUE(isPluginName("ss-v2ray-plugin"));
  EXPECT_TRUE(isPluginName("simple_obfs.2+x"));
  EXPECT_FALSE(isPluginName(std::string(65, 'a')));
  // The plugin belongs to plain Shadowsocks only.
  std::string reason;
  EXPECT_FALSE(parseLink("ss://http_simple:auth_sha1_v4:aes-256-cfb:pw@h:443/?plugin=obfs-local", reason));
  EXPECT_EQ(reason, "a ShadowsocksR link cannot carry a Shadowsocks plugin");
}

TEST(PluginLink, OtherKindsRoundTrip) {
  NodeParams ssr;
  ssr.type = kNodeShadowsocks;
  ssr.server = "r.example";
  ssr.server_port = 9000;
  ssr.method = "aes-256-cfb";
  ssr.password = "p:w@#/?";
  ssr.protocol = "auth_aes128_md5";
  ssr.protocolparam = "64:k";
  ssr.obfs = "tls1.2_ticket_auth";
  ssr.obfsparam = "f.example";
  ssr.remarks = "R \xC3\xA9";
  ssr.group = "G";
  ssr.server_udp_port = 53;
  ssr.udp_over_tcp = true;
  std::string link = shareLink(ssr);
  ASSERT_EQ(link.rfind("ssr://", 0), 0u);
  auto back = parseLink(link);
  ASSERT_TRUE(back);
  for (auto field : {&NodeParams::server, &NodeParams::method, &NodeParams::password, &NodeParams::protocol,
                     &NodeParams::protocolparam, &NodeParams::obfs, &NodeParams::obfsparam, &NodeParams::remarks,
                     &NodeParams::group})
    EXPECT_EQ((*back).*field, ssr.*field);
  EXPECT_EQ(back->server_port, 9000);
  EXPECT_EQ(back->server_udp_port, 53);
  EXPECT_TRUE(back->udp_over_tcp);

  NodeParams socks;
  socks.type = kNodeSocks5;
  socks.server = "s.example";
  socks.server_port = 1080;
  socks.username = "u@x";
  socks.password = "p:w";
  EXPECT_EQ(shareLink(socks), "socks5://u%40x:p%3Aw@s.example:1080");

  // A Shadowsocks password with two colons is not read as the four-piece
  // obfs:protocol:method:password form on the way back.
  NodeParams colons;
  colons.type = kNodeShadowsocks;
  colons.server = "h";
  colons.server_port = 1;
  colons.method = "aes-256-gcm";
  colons.password = "a:b:c";
  auto again = parseLink(shareLink(colons));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->method, "aes-256-gcm");
  EXPECT_EQ(again->password, "a:b:c");
  EXPECT_EQ(again->obfs, "plain");
  NodeParams http;
  http.type = kNodeHttp;
  EXPECT_EQ(shareLink(http), "");
}

TEST(PluginNodeFile, FieldsSurviveAndOlderFilesLoad) {
  StoredNodes stored;
  StoredNode node;
  node.id = 4;
  node.params.type = kNodeShadowsocks;
  node.params.server = "1.2.3.4";
  node.params.server_port = 8388;
  node.params.method = "aes-256-gcm";
  node.params.password = "p";
  node.params.plugin = "obfs-local";
  node.params.plugin_opts = "obfs=http;obfs-host=a%b\nc";  // escaped in the file
  stored.nodes.push_back(node);
  StoredNode plain = node;
  plain.id = 5;
  plain.params.plugin.clear();
  plain.params.plugin_opts.clear();
  stored.nodes.push_back(plain);
  std::string text = nodeFileText(stored);
  std::vector<std::string> problems;
  StoredNodes back = parseNodeFile(text, &problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[0].params.plugin, "obfs-local");
  EXPECT_EQ(back.nodes[0].params.plugin_opts, "obfs=http;obfs-host=a%b\nc");
  EXPECT_TRUE(back.nodes[1].params.plugin.empty());
  // Only the node with a plugin has the keys.
  std::size_t pluginKeys = 0;
  for (std::size_t at = text.find("\nplugin="); at != std::string::npos; at = text.find("\nplugin=", at + 1))
    ++pluginKeys;
  EXPECT_EQ(pluginKeys, 1u);

  // A file written before the keys existed loads with no plugin.
  StoredNodes old = parseNodeFile("[vantor]\nformat=2\n[node1]\nid=1\ntype=6\nserver=h\nport=1\nmethod=aes-256-gcm\n");
  ASSERT_EQ(old.nodes.size(), 1u);
  EXPECT_TRUE(old.nodes[0].params.plugin.empty());
  EXPECT_TRUE(old.nodes[0].params.plugin_opts.empty());

  // Through the store: saved, loaded, and an update that keeps the fields
  // leaves them.
  CNodeMgr store;
  CNodeInfo* added = store.add(node.params);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->plugin, "obfs-local");
  NodeParams edited = added->params();
  edited.remarks = "renamed";
  store.update(added->id, edited);
  EXPECT_EQ(store.find(added->id)->plugin_opts, node.params.plugin_opts);
  // Without the program on PATH, connecting and testing refuse the node.
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(unsupportedNodeReason(added->params()),
            "The Shadowsocks plugin obfs-local was not found (install it or remove it from the node)");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(PluginSubscription, SecondRefreshReplacesRatherThanDuplicates) {
  CNodeMgr store;
  NodeParams mine;
  mine.server = "mine";
  mine.server_port = 1;
  store.add(mine);
  Parsed p = parse(R"({"servers": [{"server": "a", "server_port": 1, "password": "p", "method": "aes-256-gcm",
                                    "plugin": "v2ray-plugin", "plugin_opts": "tls"}]})");
  ASSERT_TRUE(p.ok);
  for (int i = 0; i < 2; ++i) store.replaceSubscription("http://x/sub", {}, {}, p.nodes);
  ASSERT_EQ(store.count(), 2u);
  CNodeInfo* fromSub = store.nodes()[1];
  EXPECT_EQ(fromSub->plugin, "v2ray-plugin");
  EXPECT_EQ(fromSub->plugin_opts, "tls");
  EXPECT_EQ(fromSub->subscription, "http://x/sub");
  // A changed option replaces the node's fields.
  p.nodes[0].plugin_opts = "tls;host=b";
  store.replaceSubscription("http://x/sub", {}, {}, p.nodes);
  ASSERT_EQ(store.count(), 2u);
  EXPECT_EQ(store.nodes()[1]->plugin_opts, "tls;host=b");
}

}  // namespace
}  // namespace vantor
