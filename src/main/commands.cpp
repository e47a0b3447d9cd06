/*
 * Builds the CLI11 application with its eight subcommands, parses the normalized arguments, then
 * runs the one chosen action. Each subcommand's callback only stores a closure in `action`; the
 * closure reads the shared Flags and the doctor booleans, which parsing has filled by the time it
 * runs. With no subcommand the stored default succeeds, so the exit status is 0. The action's
 * Status becomes 0 or 1, while parse errors, --help and --version leave through app.exit.
 */
#include "main/commands.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <set>

#include "logger/print.hpp"
#include "main/control.hpp"
#include "main/doctor.hpp"
#include "main/korlandaemon.hpp"
#include "main/provision.hpp"
#include "main/webvirtcloud.hpp"
#include "utils/error.hpp"
#include "utils/paths.hpp"
#include "version.hpp"

namespace korlan::main {

namespace {

// Every long flag of every command; only these are rewritten.
const std::set<std::string, std::less<>> kFlagNames = {"sock", "pretty", "httpPort", "force",
                                                       "url",  "help",   "host",     "container"};

// Flag values. One text value serves all three text flags: only one command
// runs per process.
struct Flags {
  std::string text;
  bool pretty = false;
  bool force = false;
  std::int64_t httpPort = 0;
};

// Prints the failure line itself and still returns the error, so runCommandLine exits with 1.
utils::Status korlandaemonAction() {
  auto st = startKorlanServer();
  if (!st) logger::printLine("run daemon failed, err= " + st.error().text());
  return st;
}

}  // namespace

// Rewrites only arguments after argv[0] and before a literal "--"; for example {"korlan", "get",
// "-url=api/test/", "--", "-url"} becomes {"korlan", "get", "--url=api/test/", "--", "-url"}.
std::vector<std::string> normalizeArgs(std::vector<std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string& a = args[i];
    if (a == "--") break;
    // Skips anything shorter than three characters, not starting with a dash, or already
    // double-dashed, so "-h", "x" and "--sock" stay as they are.
    if (a.size() < 3 || a[0] != '-' || a[1] == '-') continue;
    // The name runs from after the dash to before the first '='; "-sock=x" gives "sock" (find
    // returns 5, length 4), and "-pretty" with no '=' gives "pretty".
    std::string_view name =
        std::string_view(a).substr(1, a.find('=') == std::string::npos ? a.npos : a.find('=') - 1);
    // An unknown name such as "-abc" is left unchanged for CLI11 to read.
    if (kFlagNames.contains(name)) a.insert(0, "-");
  }
  return args;
}

int runCommandLine(int argc, char** argv) {
  CLI::App app("Korlan command line", "korlan");
  app.name("Korlan");
  // Zero or one subcommand: an empty command line is accepted, and two commands on one line are a
  // parse error.
  app.require_subcommand(0, 1);
  app.footer(
      "Run `korlan COMMAND --help` for a command's flags.\n"
      "Flags may be written --flag value, --flag=value or -flag value.");
  const std::string versionLine = "korlan " + std::string(kVersion);
  app.set_version_flag("--version", versionLine, "Print the version and exit");
  Flags flags;
  std::function<utils::Status()> action = [] { return utils::Status{}; };  // no command: nothing to do
  auto on = [&](CLI::App* cmd, std::function<utils::Status()> fn) {
    // The callback runs during app.parse and only records the closure; `action` and the captured
    // flags are locals of this function, so they outlive the call at its end.
    cmd->callback([&action, fn = std::move(fn)] { action = fn; });
  };

  auto* daemon =
      app.add_subcommand("korlandaemon", "Run the host daemon on " + std::string(utils::kDaemonSocket));
  daemon->footer("Example: korlan korlandaemon");
  on(daemon, korlandaemonAction);

  auto* agent = app.add_subcommand("webvirtcloud",
                                   "Run the container agent: register with the host daemon and "
                                   "serve the requests it forwards");
  agent->add_option("--sock", flags.text, "Path of the daemon socket")
      ->default_str(std::string(utils::kContainerDaemonSocket));
  agent->footer("Example: korlan webvirtcloud --sock /srv/korlan/daemon.sock");
  on(agent, [&flags] { return runWebvirtcloud(flags.text); });

  auto* status = app.add_subcommand("runningStatus", "Print the host daemon's running status");
  status->add_flag("--pretty", flags.pretty, "Indent the JSON reply");
  // default_str only sets the default shown in help; flags.text stays empty when --sock is absent,
  // and showRunningStatus maps an empty socket to the daemon socket.
  status->add_option("--sock", flags.text, "Path of the daemon socket")
      ->default_str(std::string(utils::kDaemonSocket));
  status->footer("Example: korlan runningStatus --pretty");
  on(status, [&flags] { return showRunningStatus(flags.pretty, flags.text); });

  auto* web = app.add_subcommand("setupWebServer",
                                 "Write the web console's settings for a public port and "
                                 "prepare its database");
  // Without --httpPort, setupWebServer receives 0.
  web->add_option("--httpPort", flags.httpPort, "Public port of the web console");
  web->add_flag("--force", flags.force, "Rewrite the settings even when a database exists");
  web->footer("Example: korlan setupWebServer --httpPort 6009");
  on(web, [&flags] { return setupWebServer(flags.httpPort, flags.force); });

  auto* virsh = app.add_subcommand("virshDefault", "Create libvirt's default storage pool and networks");
  virsh->footer("Example: korlan virshDefault");
  on(virsh, [] { return virshDefault(); });

  auto* get = app.add_subcommand("get", "GET a path on the host daemon's socket and print the body");
  get->add_option("--url", flags.text, "Path to fetch, optionally with a query");
  get->footer("Example: korlan get --url api/test/");
  on(get, [&flags] { return requestGet(flags.text); });

  auto* doctor = app.add_subcommand("doctor",
                                    "Check what the daemon or the agent needs, one line per check; "
                                    "exits 1 when a check fails");
  bool asHost = false, asContainer = false;
  auto* hostFlag =
      doctor->add_flag("--host", asHost, "Check the host (default: guessed from the paths present)");
  doctor->add_flag("--container", asContainer, "Check the container")->excludes(hostFlag);
  doctor->footer("Example: korlan doctor --host");
  on(doctor, [&asHost, &asContainer] {
    // excludes makes --host together with --container a parse error; --host wins, then
    // --container, and with neither the role is guessed from which files exist.
    return runDoctor(asHost ? Role::host : asContainer ? Role::container : guessRole());
  });

  auto* version = app.add_subcommand("version", "Print the version");
  // Prints the same line as the --version flag, but as a command whose action succeeds.
  on(version, [&versionLine] {
    logger::printLine(versionLine);
    return utils::Status{};
  });

  std::vector<std::string> args(argv, argv + argc);
  args = normalizeArgs(std::move(args));
  std::vector<std::string> rest(args.rbegin(),
                                args.rend() - 1);  // CLI11 takes them reversed, without argv[0]
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive here as exceptions; app.exit prints them and returns 0,
    // while real usage errors print their message and return a nonzero status.
    return app.exit(e);
  }
  // Reached only after a successful parse, so the action never runs on a usage error.
  return action() ? 0 : 1;
}

}  // namespace korlan::main
