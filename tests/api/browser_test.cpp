// The controller seen from a web page in headless Chromium: the page,
// served from another loopback port, makes a cross-origin GET and a
// preflighted PATCH and writes what it got into its DOM.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include "tests/api/api_fixture.h"
#include "tests/support/peer_process.h"

namespace quarn::api::testing {
namespace {

// Both command lines in run_page take this path without shell_quote, unlike the other paths there,
// so it must hold no space or shell character.
constexpr const char* kChromium = "/usr/bin/chromium";

// Each fetch has its own try block, so a refused GET is written down and the PATCH still runs. The
// JSON content type forces a preflight for the PATCH in both variants, while the GET needs one
// only when it carries Authorization. If the script never gets to its end, the text stays
// "pending" and the comparison shows that.
std::string page(std::uint16_t api_port, const std::string& token) {
  // The token is pasted into the script source unescaped, so it must hold no quote or backslash.
  // An empty token gives the header object {}, which sends no Authorization at all.
  const std::string auth = token.empty() ? "{}" : "{\"Authorization\": \"Bearer " + token + "\"}";
  return "<html><body><pre id=\"out\">pending</pre><script>\n"
         "const api = 'http://127.0.0.1:" + std::to_string(api_port) + "';\n"
         "const auth = " + auth + ";\n"
         "(async () => {\n"
         "  const lines = [];\n"
         "  try { const r = await fetch(api + '/version', {headers: auth});\n"
         "        lines.push('GET ' + r.status + ' ' + await r.text()); }\n"
         "  catch (e) { lines.push('GET refused ' + e.name); }\n"
         "  try { const r = await fetch(api + '/configs', {method: 'PATCH',\n"
         "          headers: Object.assign({'Content-Type': 'application/json'}, auth),\n"
         "          body: JSON.stringify({mode: 'global'})});\n"
         "        lines.push('PATCH ' + r.status); }\n"
         "  catch (e) { lines.push('PATCH refused ' + e.name); }\n"
         "  document.getElementById('out').textContent = lines.join(' | ');\n"
         "})();\n"
         "</script></body></html>\n";
}

// The parameter says whether the API has a secret. Each test builds a page for the harness's port,
// lets run_page load it in Chromium and compares the text the page left behind.
class ApiBrowser : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM(kChromium);
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    harness_.start("rules:\n  - MATCH,DIRECT\n", GetParam() ? "s3cret" : "");
    ASSERT_FALSE(HasFatalFailure());
  }
  // GoogleTest runs TearDown even when SetUp failed, so stop() is also reached with a harness that
  // did not start.
  void TearDown() override { harness_.stop(); }

  // What the page wrote: by --dump-dom (virtual time), or, for pages that
  // wait on WebSockets, in real time through DevTools.
  std::string run_page(const std::string& html, bool devtools = false) {
    // The page gets a directory of its own because http.server serves everything below its root;
    // the browser profile and the driver's work directory stay outside it.
    const auto www = harness_.dir() / "www";
    std::filesystem::create_directories(www);
    // The temporary stream is closed at the end of this statement, so the whole page is on disk
    // before the server can be asked for it.
    std::ofstream(www / "page.html") << html;
    // The port is chosen here because both the server's arguments and the page's URL name it. An
    // origin is scheme, host and port, so a port other than the API's is enough to make the page's
    // requests cross-origin.
    const auto port = test_support::free_port();
    // The server is a local of the whole function because it has to stay up until the browser has
    // finished on either path below.
    test_support::PeerProcess server("/usr/bin/python3",
                                     {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                      "--directory", www.string()});
    // Without this wait the browser could ask before the server listens and dump a connection
    // error page instead.
    test_support::wait_for_tcp(server, port, "python3 -m http.server");
    if (devtools) {
      const auto work = harness_.dir() / "cdp";
      std::filesystem::create_directories(work);
      std::string out = test_support::run_command("timeout 120 /usr/bin/python3 " + shell_quote(QUARN_API_CDP_DRIVER) +
                                                  " " + kChromium + " " +
                                                  shell_quote("http://127.0.0.1:" + std::to_string(port) +
                                                              "/page.html") +
                                                  " " + shell_quote(work.string()) + " out",
                                                  true)
                            .out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }
    // With virtual time Chromium skips ahead through idle timers and dumps the DOM once the budget
    // of 10000 ms is used up, which gives the page's awaits time to finish. The separate profile
    // directory keeps the run apart from any other Chromium state.
    const std::string cmd = std::string(kChromium) +
                            " --headless --no-sandbox --disable-gpu --no-first-run --virtual-time-budget=10000"
                            " --user-data-dir=" + shell_quote((harness_.dir() / "chromium").string()) +
                            " --dump-dom " + shell_quote("http://127.0.0.1:" + std::to_string(port) + "/page.html");
    std::string dom = test_support::run_command("timeout 60 " + cmd).out;
    const std::size_t at = dom.find("<pre id=\"out\">");
    // Without the marker the whole dump is returned, so that the failed comparison prints what
    // Chromium really showed.
    if (at == std::string::npos) return dom;
    const std::size_t end = dom.find("</pre>", at);
    // The opening tag is 14 characters long, so the text starts at at + 14. It is serialised HTML:
    // an ampersand or angle bracket written by a page would come back as an entity here.
    return dom.substr(at + 14, end - at - 14);
  }

  ApiServerHarness harness_;
};

TEST_P(ApiBrowser, CrossOriginGetAndPreflightedPatch) {
  // With a secret the requests carry Authorization, which the preflight's
  // "access-control-allow-headers: *" lets through in this Chromium.
  EXPECT_EQ(run_page(page(harness_.port(), GetParam() ? "s3cret" : "")), "GET 200 {\"version\":\"1.9.8\",\"meta\":true} | PATCH 204");
  // The 204 alone would not prove that the engine took the edit, so the mode is also read from the
  // tunnel itself.
  EXPECT_EQ(harness_.shared()->tunnel->mode(), TunnelMode::Global);
}

// What a browser dashboard does on loading and on its first clicks, with
// the shape of every answer: its keys in order and their types.
std::string dashboard_page(std::uint16_t api_port, const std::string& token) {
  const std::string auth = token.empty() ? "{}" : "{\"Authorization\": \"Bearer " + token + "\"}";
  // A browser's WebSocket cannot set request headers, so the streams carry the token as ?token=
  // while the fetches send Authorization. shape() describes an array by its first element:
  // [{"delay":3}] becomes [{delay:number}] and an empty one []. stream() settles on the first
  // message, or for /logs on opening, since a log line may not come; the 4000 ms race turns a
  // silent stream into a "timeout" line instead of a page that never finishes.
  return "<html><body><pre id=\"out\">pending</pre><script>\n"
         "const api = 'http://127.0.0.1:" + std::to_string(api_port) + "';\n"
         "const ws = 'ws://127.0.0.1:" + std::to_string(api_port) + "';\n"
         "const auth = " + auth + ";\n"
         "const query = '" + (token.empty() ? std::string() : "?token=" + token) + "';\n"
         R"js(
function shape(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return '[' + (v.length ? shape(v[0]) : '') + ']';
  if (typeof v === 'object') return '{' + Object.keys(v).map(k => k + ':' + shape(v[k])).join(',') + '}';
  return typeof v;
}
function limit(p) { return Promise.race([p, new Promise(r => setTimeout(() => r('timeout'), 4000))]); }
async function call(method, path, body) {
  const init = {method, headers: Object.assign({}, auth)};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    const r = await fetch(api + path, init);
    const text = await r.text();
    let s = '';
    try { s = text ? shape(JSON.parse(text)) : ''; } catch (e) { s = 'text'; }
    return method + ' ' + path + ' ' + r.status + ' ' + s;
  } catch (e) { return method + ' ' + path + ' refused'; }
}
function stream(path) {
  return limit(new Promise(resolve => {
    const s = new WebSocket(ws + path + query);
    s.onmessage = m => { resolve('WS ' + path + ' ' + shape(JSON.parse(m.data))); s.close(); };
    s.onerror = () => resolve('WS ' + path + ' error');
    if (path === '/logs') s.onopen = () => { resolve('WS /logs open'); s.close(); };
  })).then(r => r === 'timeout' ? 'WS ' + path + ' timeout' : r);
}
(async () => {
  const lines = [];
  lines.push(await call('GET', '/version'));
  lines.push((await call('GET', '/configs')).replace(/ \{.*$/, ' {...}'));
  const all = await (await fetch(api + '/proxies', {headers: auth})).json();
  const orders = new Set(Object.values(all.proxies).map(p => Object.keys(p).join(',')));
  lines.push('GET /proxies keys ' + Object.keys(all).join(',') + ' entries ' + Array.from(orders).sort().join(' | '));
  lines.push(await call('GET', '/proxies/g'));
  lines.push(await call('PUT', '/proxies/g', {name: 'REJECT'}));
  lines.push('now ' + (await (await fetch(api + '/proxies/g', {headers: auth})).json()).now);
  const url = encodeURIComponent(api + '/version');
  lines.push(await call('GET', '/proxies/DIRECT/delay?timeout=3000&url=' + url));
  lines.push(await call('GET', '/proxies/DIRECT'));
  lines.push(await call('GET', '/group/g/delay?timeout=3000&url=' + url));
  lines.push(await call('GET', '/rules'));
  lines.push(await call('GET', '/providers/proxies'));
  lines.push(await call('GET', '/providers/rules'));
  for (const p of ['/connections', '/traffic', '/logs', '/memory']) lines.push(await stream(p));
  lines.push(await call('DELETE', '/connections'));
  document.getElementById('out').textContent = lines.join('\n');
})();
</script></body></html>
)js";
}

// The order of the page's calls shows in the answers. "now" is read after the PUT chose REJECT,
// and DIRECT is read after its delay probe, so its history has an entry while that of g, read
// earlier, is still [].
TEST_P(ApiBrowser, DashboardRequestsAndTheShapesOfTheirAnswers) {
  // SetUp has already started the harness with a configuration that has no group, so it is stopped
  // and started again with the group g.
  harness_.stop();
  harness_.start("proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT, REJECT]}\n"
                 "rules:\n  - DOMAIN,a.example,g\n  - MATCH,DIRECT\n",
                 GetParam() ? "s3cret" : "");
  // An ASSERT inside start() returns only from start(), so the failure has to be looked for here
  // before going on.
  ASSERT_FALSE(HasFatalFailure());
  const std::string proxy = "name:string,type:string,alive:boolean,history:[],udp:boolean";
  // One entry for each line the page pushes, in the same order. The star stands for the encoded
  // URL, which changes with the port. Answers without a body keep the space in front of the empty
  // shape, hence the trailing blank after 204.
  const std::string lines[] = {
      "GET /version 200 {version:string,meta:boolean}",
      "GET /configs 200 {...}",
      "GET /proxies keys proxies entries name,type,alive,history,udp | name,type,alive,history,udp,all,now",
      "GET /proxies/g 200 {" + proxy + ",all:[string],now:string}",
      "PUT /proxies/g 204 ",
      "now REJECT",
      "GET /proxies/DIRECT/delay?timeout=3000&url=" + std::string("*") + " 200 {delay:number}",
      "GET /proxies/DIRECT 200 {name:string,type:string,alive:boolean,history:[{time:string,delay:number}],"
      "udp:boolean}",
      "GET /group/g/delay?timeout=3000&url=* 200 {DIRECT:number,REJECT:number}",
      "GET /rules 200 {rules:[{type:string,payload:string,proxy:string}]}",
      "GET /providers/proxies 200 {providers:{}}",
      "GET /providers/rules 200 {providers:{}}",
      "WS /connections {uploadTotal:number,downloadTotal:number,memory:number,connections:[]}",
      "WS /traffic {up:number,down:number,upTotal:number,downTotal:number,directUp:number,directDown:number,"
      "directUpTotal:number,directDownTotal:number,memory:number}",
      "WS /logs open",
      "WS /memory {inuse:number,oslimit:number}",
      "DELETE /connections 204 ",
  };
  QUARN_REQUIRE_PYTHON_MODULE("websockets");
  const std::string got = run_page(dashboard_page(harness_.port(), GetParam() ? "s3cret" : ""), true);
  std::vector<std::string> got_lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) got_lines.push_back(l);
  // This has to be fatal: the loop below indexes the expected lines by the number of lines
  // received.
  ASSERT_EQ(got_lines.size(), std::size(lines)) << got;
  for (std::size_t i = 0; i < got_lines.size(); ++i) {
    const std::string& want = lines[i];
    const auto star = want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(got_lines[i], want);
    } else {
      // Only the text before and after the star is compared. For the group probe that is
      // everything up to "url=" and then " 200 {DIRECT:number,REJECT:number}".
      EXPECT_EQ(got_lines[i].substr(0, star), want.substr(0, star)) << got_lines[i];
      EXPECT_TRUE(got_lines[i].ends_with(want.substr(star + 1))) << got_lines[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Secret, ApiBrowser, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("bearer") : std::string("open"); });

}  // namespace
}  // namespace quarn::api::testing
