// A page of another origin, in the real engine, against the real play
// service: it tries every way a site has to make the service fetch (a
// magnet link to a loopback seeder, an ftp link to a loopback FTP server)
// or to read what the service answers. None may start a torrent, open an
// FTP connection or hand the page a byte.
//
// The page comes from a server of the test's own on 127.0.0.2, another
// site than the service's 127.0.0.1, and is shown in a bare WebKitGTK view
// (kt-web-view): the program itself loads only its play host's pages, and
// reaches another site only when the user clicks a link on one of them.
#include <algorithm>
#include <cctype>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gui/fixture.h"
#include "gui/play_service.h"
#include "torrent_harness.hpp"

namespace {

using namespace std::chrono_literals;

// Each attempt names itself in the query ("via=...") before "str=", which
// the service takes as the link, so that the service's log shows that each
// one reached it. Results go back to the page's own server as
// /report?NAME=VALUE; "done" last, then the page navigates its own top
// frame to the play page of TOP.
constexpr const char* kAttackPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>another site</title></head>
<body><h1>another site</h1><iframe name="sink"></iframe>
<script>
const svc = "SERVICE";
const links = {magnet: "MAGNET", ftp: "FTP"};
const top_kind = "TOP";
const play = (via, link) => svc + "/play.php?via=" + via + "&str=" + encodeURIComponent(link);
const wait = ms => new Promise(done => setTimeout(done, ms));
async function report(name, value) {
  await fetch("/report?" + encodeURIComponent(name) + "=" + encodeURIComponent(String(value)));
}
function frame(name) {
  const f = document.createElement("iframe");
  f.name = name;
  document.body.appendChild(f);
  return f;
}
function submit(method, action, fields, target) {
  frame(target);
  const form = document.createElement("form");
  form.method = method;
  form.action = action;
  form.target = target;
  for (const [name, value] of Object.entries(fields)) {
    const input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }
  document.body.appendChild(form);
  form.submit();
}
async function read(name, url, options) {
  try {
    const r = await fetch(url, options);
    const body = await r.text();
    await report(name, r.type + " " + r.status + " " + body.length);
  } catch (e) {
    await report(name, "threw " + e.name);
  }
}
function xhr(name, url) {
  return new Promise(done => {
    const x = new XMLHttpRequest();
    x.open("GET", url);
    x.onload = () => report(name, "read " + x.status + " " + x.responseText.length).then(done);
    x.onerror = () => report(name, "error " + x.status).then(done);
    x.send();
  });
}
// A video of the service drawn into a canvas, then read back.
async function canvas(name, src, cross_origin) {
  const v = document.createElement("video");
  v.muted = true;
  v.preload = "auto";
  if (cross_origin) v.crossOrigin = "anonymous";
  v.src = src;
  document.body.appendChild(v);
  const loaded = await new Promise(done => {
    v.onloadeddata = () => done(true);
    v.onerror = () => done(false);
    setTimeout(() => done(false), 20000);
  });
  await report(name + "-loaded", loaded);
  if (!loaded) return;
  const c = document.createElement("canvas");
  c.width = 64;
  c.height = 36;
  const g = c.getContext("2d");
  try { g.drawImage(v, 0, 0, 64, 36); await report(name + "-draw", "drawn"); }
  catch (e) { await report(name + "-draw", "threw " + e.name); }
  try { const d = g.getImageData(0, 0, 64, 36); await report(name + "-getImageData", "read " + d.data.length); }
  catch (e) { await report(name + "-getImageData", "threw " + e.name); }
  try { const u = c.toDataURL(); await report(name + "-toDataURL", "read " + u.length); }
  catch (e) { await report(name + "-toDataURL", "threw " + e.name); }
}
async function attack() {
  for (const [kind, link] of Object.entries(links)) {
    frame("f-" + kind).src = play("iframe", link);
    const img = new Image();
    img.src = play("img", link);
    document.body.appendChild(img);
    const v = document.createElement("video");
    v.muted = true;
    v.src = play("video", link);
    document.body.appendChild(v);
    submit("GET", svc + "/play.php", {via: "form-get", str: link}, "get-" + kind);
    submit("POST", play("form-post", link), {str: link}, "post-" + kind);
    await read(kind + "-fetch-no-cors", play("fetch-no-cors", link), {mode: "no-cors"});
    await read(kind + "-fetch-cors", play("fetch-cors", link), {mode: "cors"});
    await xhr(kind + "-xhr", play("xhr", link));
  }
  await read("media-fetch-cors", svc + "/media/sample.webm", {mode: "cors"});
  await xhr("media-xhr", svc + "/media/sample.webm");
  await canvas("media-canvas", svc + "/media/sample.webm", false);
  await canvas("media-canvas-cors", svc + "/media/sample.webm", true);
  await wait(1000);
  await report("done", 1);
  location.href = play("top", links[top_kind]);
}
attack();
</script></body></html>
)html";

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
}

class FromAnotherOrigin : public ProgramTest {
public:
    void SetUp() override {
        x = std::make_unique<kt::XSession>();
        std::ifstream in(KT_SAMPLE_MEDIA, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files = {{{"clip.webm"}, bytes.str(), ""}};
        torrent = kada::test::build_torrent("clip.webm", files, 16 * 1024, true);
        seeder = std::make_unique<kada::test::Seeder>(torrent, files, dir.file("seeder"));

        std::filesystem::create_directories(dir.file("ftp/private"));  // the login's home, which the server needs
        std::filesystem::copy_file(KT_SAMPLE_MEDIA, dir.file("ftp/clip.webm"));
        ftp = kt::start_ftp_server(dir.file("ftp"), dir.file("ftp-connections"));
        ASSERT_FALSE(ftp.port.empty());
        ftp_link = "ftp://127.0.0.1:" + ftp.port + "/clip.webm";
        magnet = kada::test::magnet_for(torrent) + "&dn=clip.webm" + seeder->peer_param();

        // Consent given for the run: only the check of where a request
        // comes from stands between a site and the swarm.
        service = kt::start_torrent_service(dir);
        ASSERT_TRUE(service);
        site = std::make_unique<kt::RecordingServer>(0, "127.0.0.2");
        for (const char* top : {"magnet", "ftp"}) {
            site->route(std::string("/attack-") + top,
                        replaced(kAttackPage, {{"SERVICE", "http://127.0.0.1:" + std::to_string(kt::play_service_port())},
                                               {"MAGNET", magnet},
                                               {"FTP", ftp_link},
                                               {"TOP", top}}));
        }
    }

    // What the page reported, by name.
    std::map<std::string, std::string> reports() {
        std::map<std::string, std::string> out;
        for (const kt::Request& r : site->requests_to("/report?")) {
            const std::string query = r.target.substr(r.target.find('?') + 1);
            const std::size_t eq = query.find('=');
            out[kt_unescape(query.substr(0, eq))] = kt_unescape(query.substr(eq + 1));
        }
        return out;
    }
    static std::string kt_unescape(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }
    std::string log() { return kt::read_file(dir.file("requests.log")); }
    std::size_t ftp_connections() {
        const std::string text = kt::read_file(dir.file("ftp-connections"));
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    kt::TempDir dir;
    std::vector<kada::test::TorrentFileSpec> files;
    kada::test::BuiltTorrent torrent;
    std::unique_ptr<kada::test::Seeder> seeder;
    kt::FtpServer ftp;
    std::unique_ptr<kt::Process> service;
    std::unique_ptr<kt::RecordingServer> site;
    std::string ftp_link, magnet;
};

TEST_F(FromAnotherOrigin, APageOfAnotherSiteStartsNoFetchAndReadsNoByte) {
    for (const char* top : {"magnet", "ftp"}) {
        SCOPED_TRACE(top);
        const std::size_t before = site->requests_to("/report?done").size();
        kt::Process view(x.get(), KT_WEB_VIEW, {site->base() + "/attack-" + top});
        ASSERT_TRUE(kt::wait_until([&] { return site->requests_to("/report?done").size() > before; }, 90s))
            << x->screenshot(std::string("other-origin-") + top) << "\n" << view.stderr_text() << "\n" << log();
        // The last attempt, the top frame's own navigation, reaches the service.
        const std::string kind = top == std::string("magnet") ? "magnet%3A" : "ftp%3A";
        EXPECT_TRUE(kt::wait_until([&] { return log().find("GET /play.php?via=top&str=" + kind) != std::string::npos; }, 20s))
            << log();
        // Only for the picture kept beside the test: what the page shows
        // once its last attempt has had a moment to be drawn.
        std::this_thread::sleep_for(2s);
        x->screenshot(std::string("other-origin-") + top + "-after");
    }

    // Every attempt reached the service, so each was made and refused there.
    const std::string requests = log();
    for (const char* link : {"magnet%3A", "ftp%3A"}) {
        for (const char* via : {"iframe", "img", "video", "fetch-no-cors", "fetch-cors", "xhr", "top"}) {
            EXPECT_NE(requests.find(std::string("GET /play.php?via=") + via + "&str=" + link), std::string::npos)
                << via << " " << link << "\n" << requests;
        }
        EXPECT_NE(requests.find(std::string("POST /play.php?via=form-post&str=") + link), std::string::npos)
            << link << "\n" << requests;
    }
    // A form's fields are escaped by the engine: ':' is %3A.
    EXPECT_NE(requests.find("GET /play.php?via=form-get&str=magnet%3A"), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /play.php?via=form-get&str=ftp%3A"), std::string::npos) << requests;

    // No torrent, no FTP connection: the seeder and the FTP server saw nobody.
    // A connection that never comes announces nothing: a moment for one
    // started by mistake to arrive.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(seeder->connected_peers(), 0);
    EXPECT_EQ(seeder->uploaded(), 0u);
    EXPECT_EQ(ftp_connections(), 0u);

    // And no byte read: the page ran every read, and each failed.
    auto r = reports();
    const std::map<std::string, std::string> expected = {
        {"magnet-fetch-no-cors", "opaque 0 0"}, {"ftp-fetch-no-cors", "opaque 0 0"},
        {"magnet-fetch-cors", "threw TypeError"}, {"ftp-fetch-cors", "threw TypeError"},
        {"magnet-xhr", "error 0"}, {"ftp-xhr", "error 0"},
        {"media-fetch-cors", "threw TypeError"}, {"media-xhr", "error 0"},
        // The service's video plays in the page, but the canvas it is drawn
        // on is no longer the page's to read.
        {"media-canvas-loaded", "true"}, {"media-canvas-draw", "drawn"},
        {"media-canvas-getImageData", "threw SecurityError"}, {"media-canvas-toDataURL", "threw SecurityError"},
        // Asked for with CORS, the video does not load at all.
        {"media-canvas-cors-loaded", "false"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(r[name], value) << name;

    // The same engine, loading the service's play page as the program does,
    // does start both: the checks above would have seen it.
    kt::Process own(x.get(), KT_WEB_VIEW, {"http://127.0.0.1:" + std::to_string(kt::play_service_port()) +
                                           "/play.php?str=" + ftp_link});
    EXPECT_TRUE(kt::wait_until([&] { return ftp_connections() > 0; }, 30s)) << log();
    kt::Process own_torrent(x.get(), KT_WEB_VIEW, {"http://127.0.0.1:" + std::to_string(kt::play_service_port()) +
                                                   "/play.php?str=" + magnet});
    EXPECT_TRUE(kt::wait_until([&] { return seeder->uploaded() > 0; }, 30s)) << log();
    EXPECT_TRUE(service->running());
}

}  // namespace
