// Pages in the browser box come from wherever the play page leads: they must
// not reach the user's programs or files through it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gui/fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop's handlers, all recording programs registered in folders of
// the test's own: the default browser (http, https, text/html), a custom
// scheme's handler, and an opener for local files.
class Desktop {
public:
    Desktop() {
        fs::create_directories(dir_.file("data/applications"));
        fs::create_directories(dir_.file("config"));
        write(dir_.file("rec.sh"), "#!/bin/sh\nkind=$1\nshift\nprintf '%s\\n' \"$*\" >> '" + dir_.path() +
                                       "/opened-'\"$kind\"\n");
        chmod(dir_.file("rec.sh").c_str(), 0755);
        handler("browser", "x-scheme-handler/http;x-scheme-handler/https;text/html;");
        handler("kadatest", "x-scheme-handler/kadatest;");
        handler("files", "text/plain;inode/directory;application/octet-stream;");
        write(dir_.file("config/mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/http=kada-rec-browser.desktop\n"
              "x-scheme-handler/https=kada-rec-browser.desktop\n"
              "text/html=kada-rec-browser.desktop\n"
              "x-scheme-handler/kadatest=kada-rec-kadatest.desktop\n"
              "text/plain=kada-rec-files.desktop\n"
              "inode/directory=kada-rec-files.desktop\n"
              "application/octet-stream=kada-rec-files.desktop\n");
        write(dir_.file("secret.txt"), "not for pages\n");
    }
    std::map<std::string, std::string> env() const {
        return {{"XDG_DATA_HOME", dir_.file("data")}, {"XDG_CONFIG_HOME", dir_.file("config")}};
    }
    // What each handler was started with, one line a start.
    std::string opened(const std::string& kind) const { return kt::read_file(dir_.file("opened-" + kind)); }
    std::string secret_uri() const { return "file://" + dir_.file("secret.txt"); }

private:
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    void handler(const std::string& kind, const std::string& types) {
        write(dir_.file("data/applications/kada-rec-" + kind + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=recorder " + kind + "\nExec=" + dir_.file("rec.sh") + " " +
                  kind + " %u\nMimeType=" + types + "\nNoDisplay=true\n");
    }
    kt::TempDir dir_;
};

// A block link at a place of the page, 200 x 90 pixels.
std::string block(int i, const std::string& attrs, const std::string& text) {
    return "<a " + attrs + " style='position:absolute;display:block;left:" + std::to_string(10 + (i % 4) * 210) +
           "px;top:" + std::to_string(10 + (i / 4) * 110) + "px;width:200px;height:90px;background:#ccd'>" + text +
           "</a>";
}

// Tells the test server of every press on the page, before the page acts
// on it (capture phase, default actions untouched). It goes first in the
// body, before the script that reports the page loaded: after it, a press
// may come before a listener registered later (the first block's press was
// lost so on a loaded machine). Kept alive: a click on a link starts a
// navigation, and the engine stops the page's loads as it does, the report
// among them when it has not gone out yet, even when the navigation ends
// as a refused download and the page stays (a page whose every press went
// on to such a download lost 6 plain reports in 20, none kept alive).
const std::string kPressReporter =
    "<script>addEventListener('mousedown',()=>fetch('/pressed',{keepalive:true}),true)</script>";

class HostilePage : public ProgramTest {
public:
    // Clicks the middle of block i (the page starts at (18, 40) of the
    // client) and waits until the page has the press: a page carrying
    // kPressReporter.
    void click_block(kt::WindowId w, int i) {
        std::size_t before = server->requests_to("/pressed").size();
        click_client(w, 18 + 10 + (i % 4) * 210 + 100, 40 + 10 + (i / 4) * 110 + 45);
        EXPECT_TRUE(server->wait_requests_to("/pressed", before + 1))
            << "block " << i << " was not pressed " << x->screenshot("block-" + std::to_string(i) + "-not-pressed");
    }
};

TEST_F(HostilePage, NewWindowsOpenOnlyWebPagesAndOnlyInTheUsersBrowser) {
    Desktop desk;
    start();
    const std::string web = server->base() + "/opened?a=1";
    server->route("/play.php",
                  "<!doctype html><html><body style='margin:0'>" + kPressReporter +
                      block(0, "target=_blank href='kadatest://blank?arg=--run'", "custom scheme") +
                      block(1, "target=_blank href='" + desk.secret_uri() + "'", "file") +
                      block(2, "href='kadatest://here'", "custom scheme, same window") +
                      block(3, "href='#' onclick=\"window.open('kadatest://open');return false\"", "window.open") +
                      block(4, "href='#' onclick=\"document.getElementById('f').submit();return false\"", "form") +
                      block(5, "href='" + desk.secret_uri() + "'", "file, same window") +
                      block(6, "target=_blank href='" + web + "'", "web") +
                      "<form id=f target=_blank action='kadatest://form'><input type=hidden name=q value=1></form>"
                      "<iframe src='kadatest://frame' style='position:absolute;top:400px;width:60px;height:40px'>"
                      "</iframe><iframe src='" + desk.secret_uri() +
                      "' style='position:absolute;top:400px;left:80px;width:60px;height:40px'></iframe>"
                      "<script>fetch('/loaded');"
                      // What a script may try with no click at all.
                      "window.open('" + server->base() + "/popup');window.open('kadatest://popup');"
                      "setTimeout(()=>{location.href='kadatest://script';setTimeout(()=>fetch('/tried'))},200);"
                      "</script></body></html>");
    kt::WindowId w = launch(kt::program_path(), {}, {}, desk.env());
    ASSERT_NE(w, 0u);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/loaded", 1)) << app->stderr_text();
    // The script's own attempt is over (and refused) before the clicks.
    ASSERT_TRUE(server->wait_requests_to("/tried", 1)) << x->screenshot("hostile-new-windows");
    x->screenshot("hostile-new-windows");
    for (int i : {0, 1, 2, 3, 4, 5}) click_block(w, i);
    click_block(w, 6);
    ASSERT_TRUE(kt::wait_until([&] { return !desk.opened("browser").empty(); }))
        << "the web link did not reach the browser\n" << app->stderr_text();
    // The refused ones start nothing, so there is nothing to wait for: give
    // a handler started by mistake a moment to write its line.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desk.opened("browser"), web + "\n");
    EXPECT_EQ(desk.opened("kadatest"), "");
    EXPECT_EQ(desk.opened("files"), "");
    // Handed out, not loaded in the box; the script's pop-up went nowhere.
    EXPECT_TRUE(server->requests_to("/opened").empty());
    EXPECT_TRUE(server->requests_to("/popup").empty());
    // The page is still the one shown: its links still work.
    click_block(w, 6);
    EXPECT_TRUE(kt::wait_until([&] { return desk.opened("browser") == web + "\n" + web + "\n"; }));
    EXPECT_TRUE(app->running());
}

TEST_F(HostilePage, OneClickOpensAtMostOneBrowserWindowWhateverTheScriptAsks) {
    Desktop desk;
    start();
    const std::string web = server->base() + "/opened?n=";
    server->route("/play.php",
                  "<!doctype html><html><body style='margin:0'>" + kPressReporter +
                      block(0, "href='#' onclick=\"return many()\"", "a hundred windows") +
                      "<a id=a target=_blank></a><form id=f target=_blank method=get action='" + server->base() +
                      "/opened'><input name=f></form>"
                      "<script>function many(){"
                      // Every way a page asks for a new window, a hundred times.
                      "for(let i=0;i<100;i++)window.open('" + web + "'+i);"
                      "const a=document.getElementById('a'),f=document.getElementById('f');"
                      "for(let i=0;i<100;i++){a.href='" + web + "a'+i;a.click();}"
                      "for(let i=0;i<100;i++){f.elements[0].value=i;f.submit();}"
                      "fetch('/clicked');return false}"
                      "fetch('/loaded')</script></body></html>");
    kt::WindowId w = launch(kt::program_path(), {}, {}, desk.env());
    ASSERT_NE(w, 0u);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/loaded", 1)) << app->stderr_text();
    click_block(w, 0);
    ASSERT_TRUE(server->wait_requests_to("/clicked", 1)) << app->stderr_text();
    ASSERT_TRUE(kt::wait_until([&] { return !desk.opened("browser").empty(); })) << app->stderr_text();
    // The handler has run to its end; give the engine's requests time to
    // come through, then count the starts.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desk.opened("browser"), web + "0\n");
    // The next click is a gesture of its own.
    click_block(w, 0);
    ASSERT_TRUE(server->wait_requests_to("/clicked", 2));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desk.opened("browser"), web + "0\n" + web + "0\n");
    EXPECT_TRUE(server->requests_to("/opened").empty());
}

// A web server of another account on the play port: a child process that
// drops to uid 65534 before it binds, and writes one byte to a pipe for
// every connection it takes (answering each with a login form).
class ForeignServer {
public:
    ForeignServer() {
        int ready[2];
        if (pipe(ready) != 0 || pipe2(seen_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = -1;
            if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
                fd = socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(kt::play_service_port()));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) fd = -1;
            }
            (void)!write(ready[1], fd >= 0 ? "r" : "x", 1);
            if (fd < 0) _exit(1);
            static const char page[] =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                "<html><body style='background:#00ff00'><form>password <input type=password></form></body></html>";
            while (true) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                (void)!write(seen_[1], "c", 1);
                char buf[4096];
                (void)!read(c, buf, sizeof buf);
                (void)!write(c, page, sizeof page - 1);
                close(c);
            }
        }
        close(ready[1]);
        char c = 0;
        ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'r';
        close(ready[0]);
    }
    ~ForeignServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(seen_[0]);
        close(seen_[1]);
    }
    bool listening() const { return ok_; }
    // Connections taken so far.
    std::size_t connections() {
        char buf[256];
        ssize_t n;
        while ((n = read(seen_[0], buf, sizeof buf)) > 0) count_ += static_cast<std::size_t>(n);
        return count_;
    }

private:
    pid_t pid_ = -1;
    int seen_[2] = {-1, -1};
    bool ok_ = false;
    std::size_t count_ = 0;
};

TEST_F(HostilePage, APlayPortHeldByAnotherAccountIsNeverAskedAndTheProgramSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
    // No recording server: the other account holds the port.
    x = std::make_unique<kt::XSession>();
    ForeignServer foreign;
    ASSERT_TRUE(foreign.listening());
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    x->type_ascii("http://a.example/v.mp4");
    press_play(w);
    // The box shows the program's own page: text on white, none of the
    // other server's green.
    auto [bx, by] = at(w, 18, 40);
    std::vector<std::uint32_t> px;
    auto dark = [&] {
        px = x->pixels({bx, by, 600, 200});
        return std::count_if(px.begin(), px.end(), [](std::uint32_t v) {
            return ((v >> 16) & 0xFF) < 0x80 && ((v >> 8) & 0xFF) < 0x80 && (v & 0xFF) < 0x80;
        });
    };
    EXPECT_TRUE(kt::wait_until([&] { return dark() > 200; }, 30s)) << "no text in the box";
    x->screenshot("held-port");
    EXPECT_EQ(foreign.connections(), 0u) << "the program asked the other account's server";
    EXPECT_EQ(std::count(px.begin(), px.end(), 0x00ff00u), 0);
    EXPECT_TRUE(app->running());
}

// Every file under the folder with its size, for a before/after comparison.
std::map<std::string, std::uintmax_t> listing(const std::string& root) {
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (it->is_regular_file(e2)) out[it->path().string()] = it->file_size(e2);
        else if (!it->is_directory(e2)) out[it->path().string()] = 0;
    }
    return out;
}

bool holds(const std::string& path, const std::string& marker) {
    return kt::read_file(path).find(marker) != std::string::npos;
}

TEST_F(HostilePage, NothingIsDownloadedWithOrWithoutAClick) {
    const std::string marker = "KADA-HOSTILE-PAYLOAD-46";
    start();
    kt::Response attach;
    attach.content_type = "text/plain";
    attach.headers = {{"Content-Disposition", "attachment; filename=\".profile\""}};
    attach.body = "echo " + marker + "\n";
    server->route("/attach", attach);
    kt::Response redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "/attach"}};
    server->route("/redirect", redirect);
    kt::Response binary;
    binary.content_type = "application/octet-stream";
    binary.body = marker;
    server->route("/binary", binary);
    kt::Response plain;
    plain.content_type = "text/plain";
    plain.body = marker;
    server->route("/plain", plain);
    kt::Response html_attachment;
    html_attachment.headers = {{"Content-Disposition", "attachment; filename=../../.bashrc"}};
    html_attachment.body = "<html>" + marker + "</html>";
    server->route("/html-attachment", html_attachment);

    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(server->wait_requests_to("/img/1.html", 1));
    // What the program and its engine write as they start is no download;
    // they write nothing the test could wait for, so the listing is taken
    // once a start has had time to settle.
    std::this_thread::sleep_for(1500ms);
    const std::string home = app->home().path();
    auto before = listing(home);

    // No click: the page sends the box to an attachment.
    server->route("/play.php", "<!doctype html><script>location.href='/redirect'</script>");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/attach", 1));
    server->route("/play.php", "<!doctype html><script>location.href='/html-attachment'</script>");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/html-attachment", 1));

    // Clicks on download links.
    server->route("/play.php",
                  "<!doctype html><html><body style='margin:0'>" + kPressReporter + block(0, "href='/redirect'", "attachment") +
                      block(1, "href='/binary'", "binary") + block(2, "href='/plain' download='.bashrc' onclick=\"fetch('/pressed-download',{keepalive:true})\"", "download") +
                      block(3, "id=b download='.profile'", "blob") +
                      "<script>document.getElementById('b').href=URL.createObjectURL(new Blob(['" + marker +
                      "']));fetch('/loaded')</script></body></html>");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/loaded", 1));
    for (int i : {0, 1, 2, 3}) click_block(w, i);
    ASSERT_TRUE(server->wait_requests_to("/attach", 2));
    ASSERT_TRUE(server->wait_requests_to("/binary", 1));
    // A download link's request may or may not go out: the box cancels the
    // download as it starts, and that can beat the request to the network.
    // The page's own report says the click was taken.
    ASSERT_TRUE(server->wait_requests_to("/pressed-download", 1));
    // A download refused writes nothing: give one let through by mistake
    // time to land before looking.
    std::this_thread::sleep_for(2s);
    x->screenshot("hostile-downloads");

    // The engine keeps its own files (cookies, caches) in its folders and
    // the graphics and media libraries theirs; no answer's bytes land
    // anywhere, and nothing new appears elsewhere.
    const std::string own[] = {home + "/data/kada-vod/", home + "/cache/kada-vod/", home + "/cache/mesa_shader_cache/",
                              home + "/cache/gstreamer-1.0/"};
    for (const auto& [path, size] : listing(home)) {
        if (path.find("/stderr.txt") != std::string::npos || path.find("/stdout.txt") != std::string::npos) continue;
        EXPECT_FALSE(holds(path, marker)) << path;
        bool engine_own = std::any_of(std::begin(own), std::end(own), [&](const std::string& d) { return path.rfind(d, 0) == 0; });
        if (!engine_own) {
            EXPECT_TRUE(before.count(path)) << "new file " << path;
        }
    }
    EXPECT_TRUE(app->running());
}

// Each run gets the same home: the second run sees what the first kept.
TEST_F(HostilePage, ALoginSurvivesARestartAndAPagesOwnStorageDoesNot) {
    start();
    kt::Response login;
    login.headers = {{"Set-Cookie", "session=s1; Max-Age=86400; Path=/"}};
    login.body = "ok";
    server->route("/login", login);
    server->route("/play.php",
                  "<!doctype html><script>localStorage.setItem('k','v1');"
                  "indexedDB.open('db',1);fetch('/login').then(()=>fetch('/stored'))</script>");
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/stored", 1));
    // The page's storage is written by the engine's own processes, which
    // tell nobody when it is on disk: a moment for it to land, so that its
    // absence on the next run is the program's doing.
    std::this_thread::sleep_for(500ms);
    x->key("Escape");
    ASSERT_EQ(app->wait_exit(15s), std::optional<int>(0));

    const std::string home = app->home().path();
    std::map<std::string, std::string> same_home = {
        {"HOME", home},
        {"TMPDIR", home + "/tmp"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_RUNTIME_DIR", home + "/run"},
    };
    server->route("/play.php",
                  "<!doctype html><script>fetch('/report?ls='+localStorage.getItem('k'))</script>");
    auto first = std::move(app);
    w = launch(kt::program_path(), {}, {}, same_home);
    ASSERT_NE(w, 0u);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/report", 1));
    auto report = server->requests_to("/report")[0];
    EXPECT_EQ(report.target, "/report?ls=null");
    EXPECT_NE(report.head.find("Cookie: session=s1"), std::string::npos) << report.head;
    EXPECT_NE(server->requests_to("/play.php").back().head.find("Cookie: session=s1"), std::string::npos);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}


// Whether the engine's sandbox can start on this machine, decided here and
// not by the program's own probe (a wrong probe must not change what the
// test expects): bwrap is installed and runs a process with the namespaces
// and mounts a web process gets. The display's socket file exists (the
// test's own Xvfb) and so does the bus folder the test makes.
bool bwrap_works_here() {
    if (access("/usr/bin/bwrap", X_OK) != 0) return false;
    return std::system("/usr/bin/bwrap --unshare-user-try --unshare-pid --unshare-uts --unshare-ipc --unshare-net"
                       " --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp -- /bin/true >/dev/null 2>&1") == 0;
}

// With a session bus address whose folder exists, the page runs inside the
// sandbox where bwrap works; with one whose folder is missing (the test
// default), where the engine would abort the program, it runs without; so
// it does with one right in the root folder, which the engine would mount
// writable for its bus proxy, leaving a file there where it may write (run
// as root, as the tests are in CI). Either way the page shows.
TEST_F(HostilePage, PagesRunInTheEnginesSandboxWhereItStartsAndTheBoxShowsThemEitherWay) {
    kt::TempDir bus_dir;
    start();
    const struct {
        const char* what;
        std::string bus;
        bool sandboxed;
    } cases[] = {
        {"bus in a missing folder", "unix:path=/nonexistent/kada-test-bus", false},
        {"bus in an existing folder", "unix:path=" + bus_dir.file("bus"), bwrap_works_here()},
        {"bus right in the root folder", "unix:path=/kada-test-bus", false},
    };
    const auto root_before = names_in("/");
    server->route("/play.php",
                  "<!doctype html><html><body style='margin:0;background:#00ff00'><script>fetch('/ran')</script>"
                  "</body></html>");
    std::size_t ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.reset();
        kt::WindowId w =
            launch(kt::program_path(), {}, {}, {{"DBUS_SESSION_BUS_ADDRESS", c.bus}, {"G_MESSAGES_DEBUG", "kada-vod"}});
        ASSERT_NE(w, 0u);
        press_play(w);
        ASSERT_TRUE(server->wait_requests_to("/ran", ++ran))
            << app->stderr_text() << x->screenshot(std::string("sandbox-no-page-") + (c.sandboxed ? "on" : "off"));
        auto [ox, oy] = at(w, 0, 0);
        EXPECT_TRUE(kt::wait_until([&] { return x->pixel(ox + 400, oy + 300) == 0x00FF00; }))
            << x->screenshot("sandbox-page");
        EXPECT_EQ(kt::descendants_named(app->pid(), "bwrap").empty(), !c.sandboxed);
        const std::string log = app->stdout_text() + app->stderr_text();
        EXPECT_EQ(log.find("web pages run without the engine's sandbox") == std::string::npos, c.sandboxed) << log;
        EXPECT_TRUE(app->running());
        EXPECT_EQ(names_in("/"), root_before);
    }
}

}  // namespace
