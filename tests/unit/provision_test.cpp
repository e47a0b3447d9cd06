/*
 * Tests the provisioning steps of the vmwebvirt agent, using temporary directories and shell
 * scripts that stand in for systemctl and virsh. FakeTools writes those scripts into its own
 * TempDir and puts that directory first on PATH for as long as it exists. Each script appends its
 * command line to calls.log, so tests can assert the exact sequence of commands run. What a virsh
 * query prints comes from files a test writes with object. systemctl prints the libvirtd file, or
 * "inactive" when there is none. The tests cover device modes, the web console's files, libvirt
 * network and pool definitions, the libvirtd check, and an agent that retries its startup
 * notification when a daemon never answers it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "main/provision.hpp"
#include "support/loop.hpp"
#include "vmwebvirt/devices.hpp"
#include "vmwebvirt/libvirt_defaults.hpp"
#include "vmwebvirt/vm_webvirt.hpp"
#include "vmwebvirt/web_console.hpp"

namespace korlan::vmwebvirt {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runLoop;

std::string readFile(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  // The temporary stream is closed at the end of this statement, and only then is the mode set, so
  // the umask cannot narrow it.
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Only the permission, setuid, setgid and sticky bits are kept; a failed stat leaves st zeroed
  // and gives 0.
  return st.st_mode & 07777;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korlan-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl with a unique name and creates the directory with mode
    // 0700.
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the directory together with everything in it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Stand-ins for systemctl and virsh on PATH for the length of a test: they
// log their calls, and report what the files in `state` say.
class FakeTools {
 public:
  // An unset PATH is saved as empty, and it is restored as empty too.
  FakeTools() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    // Logs "systemctl" and its arguments, then prints the libvirtd file, or "inactive" when there
    // is none, whatever subcommand was given.
    writeFile(dir_.path() / "systemctl",
              "#!/bin/sh\necho \"systemctl $*\" >> " + calls().string() + "\ncat " +
                  (dir_.path() / "libvirtd").string() + " 2>/dev/null || echo inactive\n",
              fs::perms(0755));
    // Logs "virsh" and its arguments. A subcommand ending in -info prints the file named after the
    // subcommand and the object, or exits 1 when there is none; any other subcommand prints
    // nothing and succeeds.
    writeFile(dir_.path() / "virsh",
              "#!/bin/sh\necho \"virsh $*\" >> " + calls().string() + "\ncase \"$1\" in *-info) cat " +
                  dir_.path().string() + "/\"$1-$2\" 2>/dev/null || exit 1 ;; esac\n",
              fs::perms(0755));
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  // Each FakeTools puts back the PATH it found, so several in one scope end with the original PATH
  // only when destroyed in reverse order, as locals are.
  ~FakeTools() { ::setenv("PATH", old_.c_str(), 1); }
  // What `virsh <query> <name>` prints; none: the query fails.
  void object(const std::string& query, const std::string& name, const std::string& output) {
    writeFile(dir_.path() / (query + "-" + name), output);
  }
  // A newline is appended, as a real systemctl prints one.
  void libvirtd(const std::string& state) { writeFile(dir_.path() / "libvirtd", state + "\n"); }
  fs::path calls() const { return dir_.path() / "calls.log"; }
  std::string log() const { return readFile(calls()); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(DevicesTest, Modes) {
  TempDir tmp;
  struct Case {
    mode_t before, want, after;
    bool changed;
  };
  // openDevice only adds bits to the mode: 0666 with 0660 wanted stays 0666 and reports no change,
  // while 0640 becomes 0660. It returns true only when it changed the mode.
  const Case cases[] = {
      {0600, 0660, 0660, true},
      {0666, 0660, 0666, false},
      {0660, 0666, 0666, true},
      {0640, 0660, 0660, true},
  };
  for (const auto& c : cases) {
    auto dev = tmp.path() / "dev";
    writeFile(dev, "", fs::perms(c.before));
    EXPECT_EQ(openDevice(dev, c.want), c.changed) << std::oct << c.before;
    EXPECT_EQ(modeOf(dev), c.after) << std::oct << c.before;
  }
  EXPECT_FALSE(openDevice(tmp.path() / "missing", 0666));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing")) << "a missing device is not created";
}

TEST(WebConsoleTest, FilesAndTheDatabaseRule) {
  // Both public ports take the given port; for 6009 the text is 92 bytes long.
  EXPECT_EQ(
      localSettings(6009),
      "WS_PUBLIC_PORT=6009\nSOCKETIO_PUBLIC_PORT=6009\nINSTANCE_NIC_DEFAULT_TYPE='virtio'\nDEBUG=True\n");
  EXPECT_EQ(localSettings(6009).size(), 92u);
  TempDir tmp;
  FakeTools tools;  // keeps the console's commands from finding anything real
  const WebConsole console{tmp.path().string(), 10ms};
  auto init = tmp.path() / "__init__.py";
  auto settings = tmp.path() / "local_settings.py";
  auto db = tmp.path() / "db.sqlite3";
  runLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    // A database with content and no force: nothing is touched.
    writeFile(db, std::string(12288, 'd'));
    // Without force and with a database that has content, StartupWeb succeeds and writes neither
    // file.
    auto kept = co_await StartupWeb(8000, false, console);
    EXPECT_TRUE(kept.has_value());
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_FALSE(fs::exists(init));

    // Forced: both files are written, an old __init__.py replaced whole.
    writeFile(init, "old content, and more of it\n", fs::perms(0600));
    // With force, __init__.py is replaced by a single newline and keeps its 0600 mode, and
    // local_settings.py is written for port 8000.
    auto forced = co_await StartupWeb(8000, true, console);
    EXPECT_TRUE(forced.has_value());
    EXPECT_EQ(readFile(init), "\n");
    EXPECT_EQ(modeOf(init), 0600u) << "an existing file keeps its mode";
    EXPECT_EQ(readFile(settings), localSettings(8000));
    EXPECT_EQ(modeOf(settings) & 0700, 0700u) << "a new file is made executable by its owner";

    // An empty database counts as none.
    writeFile(db, "");
    // An empty database file counts as no database, so StartupWeb writes the settings without
    // force.
    EXPECT_FALSE(hasDatabase(tmp.path().string()));
    auto empty = co_await StartupWeb(6009, false, console);
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(readFile(settings), localSettings(6009));

    const WebConsole nowhere{(tmp.path() / "nowhere").string(), 10ms};
    // A missing console directory makes StartupWeb fail, and the directory is not created.
    auto missing = co_await StartupWeb(6009, false, nowhere);
    EXPECT_FALSE(missing.has_value());
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  });
}

TEST(LibvirtTest, DefinitionFiles) {
  // The sizes and the ends pin the network definitions' text exactly.
  EXPECT_EQ(kNetDefaultXmlText.size(), 229u);
  EXPECT_TRUE(kNetDefaultXmlText.starts_with("\n<network>\n"));
  EXPECT_EQ(kNetBr0XmlText.size(), 147u);
  EXPECT_TRUE(kNetBr0XmlText.ends_with("</network>\n\n"));

  TempDir tmp;
  auto file = tmp.path() / "net.xml";
  auto victim = tmp.path() / "victim";
  writeFile(victim, "precious");
  fs::create_symlink(victim, file);  // what someone else might leave in /tmp
  // writeNewFile replaces the link with a new regular file of mode 0600 and leaves the link's
  // target untouched.
  ASSERT_TRUE(writeNewFile(file, "xml").has_value());
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(readFile(file), "xml");
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(LibvirtTest, OnlyWhatIsMissingIsMade) {
  TempDir tmp;
  FakeTools tools;
  const LibvirtFiles files{(tmp.path() / "net-default.xml").string(), (tmp.path() / "net-br0.xml").string()};
  // The pool exists because its output has a UUID. The default network's output lacks one, so it
  // counts as missing. br0 has no file at all, so its query fails.
  tools.object("pool-info", "default", "Name: default\nUUID: 1\n");
  tools.object("net-info", "default", "Name: default\n");  // no UUID: missing
  runLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    co_await VirshDefaultPool();
    co_await VirshDefaultNet(files);
    co_return;
  });
  // The pool's query alone runs. Each missing network is then defined from its file, started and
  // set to autostart, default before br0.
  EXPECT_EQ(tools.log(),
            "virsh pool-info default\n"
            "virsh net-info default\n"
            "virsh net-define " +
                files.netDefault +
                "\nvirsh net-start default\nvirsh net-autostart default\n"
                "virsh net-info br0\n"
                "virsh net-define " +
                files.netBr0 + "\nvirsh net-start br0\nvirsh net-autostart br0\n");
  EXPECT_EQ(readFile(files.netDefault), kNetDefaultXmlText);
  EXPECT_EQ(readFile(files.netBr0), kNetBr0XmlText);

  // All three present: only the queries run.
  FakeTools all;
  all.object("pool-info", "default", "UUID: a\n");
  all.object("net-info", "default", "UUID: b\n");
  all.object("net-info", "br0", "UUID: c\n");
  runLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    co_await VirshDefaultPool();
    co_await VirshDefaultNet(files);
  });
  EXPECT_EQ(all.log(), "virsh pool-info default\nvirsh net-info default\nvirsh net-info br0\n");

  // With no objects, pool-info fails, so the pool is defined as a directory at the given target,
  // set to autostart and then started.
  FakeTools none;
  const std::string images = (tmp.path() / "images").string();
  runLoop([&](asio::any_io_executor) -> asio::awaitable<void> { co_await VirshDefaultPool(images); });
  EXPECT_EQ(none.log(),
            "virsh pool-info default\n"
            "virsh pool-define-as --name default --type dir --target " +
                images + "\nvirsh pool-autostart default\nvirsh pool-start default\n");
  // The target used when no directory is given.
  EXPECT_EQ(kPoolTarget, "/var/lib/libvirt/images");
}

TEST(LibvirtTest, PoolDirectoryIsThereBeforeThePoolStarts) {
  struct Case {
    std::string name;
    // Case "made" creates both the directory and its parent; case "the operator's own" leaves an
    // existing 0750 directory as it is.
    mode_t existing;  // 0: not there, nor its parent
    mode_t seen;      // its mode when the pool starts
  };
  const Case cases[] = {
      {"made", 0, 0711},
      {"the operator's own", 0750, 0750},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FakeTools tools;
    // The pool's start looks at its directory, as libvirt does.
    writeFile(tools.dir() / "virsh",
              "#!/bin/sh\ncase \"$1\" in\n"
              "  pool-info) exit 1 ;;\n"
              "  pool-define-as) echo \"$7\" > " +
                  (tools.dir() / "target").string() +
                  " ;;\n"
                  "  pool-start) stat -c %a \"$(cat " +
                  (tools.dir() / "target").string() + ")\" >> " + tools.calls().string() +
                  " ;;\n"
                  "esac\n",
              fs::perms(0755));
    auto images = tmp.path() / "lib/libvirt/images";
    if (c.existing != 0) {
      fs::create_directories(images);
      fs::permissions(images, fs::perms(c.existing));
    }
    // Under umask 077 a directory made with default bits would be 0700, so seeing 0711 means its
    // mode was set on purpose; the old umask is put back after.
    const mode_t old = ::umask(077);
    runLoop(
        [&](asio::any_io_executor) -> asio::awaitable<void> { co_await VirshDefaultPool(images.string()); });
    ::umask(old);
    // This virsh logs nothing but the mode, so the log is that one line.
    EXPECT_EQ(tools.log(), fmt::format("{:o}\n", c.seen)) << c.name;
    EXPECT_EQ(modeOf(images), c.seen) << c.name;
  }
}

TEST(LibvirtTest, VirshDefaultNeedsLibvirtd) {
  FakeTools tools;
  tools.libvirtd("inactive");
  auto st = main::virshDefault();
  ASSERT_FALSE(st.has_value());
  // With libvirtd inactive, virshDefault fails with this text after only the systemctl check.
  EXPECT_EQ(st.error().text(), "libvirtd is stop");
  EXPECT_EQ(tools.log(), "systemctl is-active libvirtd\n") << "no virsh command runs";
}

// A request head from a connection, or what came before it ended.
asio::awaitable<std::string> readHead(conn::Conn& c) {
  std::string head;
  char buf[512];
  // The loop ends at the blank line that ends a head, or on an error, and then gives back whatever
  // had arrived, which may be a partial head.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await conn::readSome(c, asio::buffer(buf));
    head.append(buf, n);
    if (ec) break;
  }
  co_return head;
}

TEST(AgentTest, AStartupNotificationNeverAnsweredIsTriedAgain) {
  FakeTools tools;
  TempDir dir;
  const std::string socket = (dir.path() / "daemon.sock").string();
  runLoop(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto listener = conn::UnixListener::listen(ex, socket, 0600);
        EXPECT_TRUE(listener.has_value());
        if (!listener) co_return;
        const Timing timing{.retryPause = 50ms,
                            .afterRegister = 10ms,
                            .connectTimeout = 1s,
                            .replyDeadline = 1s,
                            .notifyRetry = 50ms,
                            .notifyTimeout = 300ms};
        const Container container{
            (dir.path() / "kvm").string(), (dir.path() / "vfio").string(),
            WebConsole{(dir.path() / "dbconfig").string()},
            LibvirtFiles{(dir.path() / "net-default.xml").string(), (dir.path() / "net-br0.xml").string()}};
        auto agent = VmWebVirt::NewVmWebVirt(ex, socket, timing, container);
        asio::co_spawn(ex, agent->Start(), asio::detached);
        // This daemon registers the agent and then answers nothing at all.
        std::vector<conn::ConnPtr> held;
        int startups = 0;
        // The loop ends only after a second startup request, which comes only if the agent tries
        // again after the first one got no answer.
        while (startups < 2) {
          auto c = co_await (*listener)->accept();
          EXPECT_TRUE(c.has_value());
          if (!c) break;
          held.push_back(*c);
          const std::string head = co_await readHead(**c);
          if (head.starts_with("GET /api/register/webvirtcloud/")) {
            // Registration gets a fixed binary prefix followed by an Ok status in JSON.
            const std::string ok = std::string("\x0f\0\0\0", 4) + R"({"status":"Ok"})";
            co_await conn::writeAll(**c, asio::buffer(ok));
          } else {
            // Any request that is not a registration must be the startup notification.
            EXPECT_TRUE(head.starts_with("POST /api/korlan/webvirtcloud/startup/ ")) << head;
            ++startups;
          }
        }
        agent->Close();
      },
      30s);
}

}  // namespace
}  // namespace korlan::vmwebvirt
