/*
 * Checks the command-line parser by handing parse_args whole argument vectors and comparing the
 * returned Args, or the CliError's kind, exit status and text, with expected values. Success and
 * failure come back through one result object, and help and version requests arrive on the error
 * side with exit status 0. Later tests follow a secret passed on the command line: parse_args
 * reports where the config content sat in argv, and scrub_argument takes such a position and
 * overwrites the bytes in place. The last test does this to the running process's own arguments
 * and reads the effect back from /proc/self/cmdline, so it depends on Linux and on how the binary
 * was started.
 */
#include "app/cli.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quarn {
namespace {

// Puts a program name in slot 0, so tests list just the words a user would type and parse_args
// still sees a full argv.
std::vector<std::string> argv_of(std::initializer_list<const char*> rest) {
  std::vector<std::string> v{"quarncore"};
  for (const char* a : rest) v.emplace_back(a);
  return v;
}

// Uses EXPECT rather than ASSERT because fatal GoogleTest assertions need a function returning
// void. On a parse error the test is marked failed with the parser's text, and a default Args is
// returned so the caller can carry on.
Args parse_ok(std::initializer_list<const char*> rest) {
  auto r = parse_args(argv_of(rest));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : Args{};
}

TEST(EntryCli, DefaultsWithoutOptions) {
  Args a = parse_ok({"-t"});
  EXPECT_EQ(a.config, "config.yaml");
  EXPECT_TRUE(a.test);
  EXPECT_FALSE(a.config_content);
  EXPECT_FALSE(a.directory);
  EXPECT_FALSE(a.cronet_version);
  EXPECT_FALSE(a.system_proxy);
  EXPECT_FALSE(a.system_ipv6);
  EXPECT_FALSE(a.command);
}

TEST(EntryCli, OptionForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string config;
    std::optional<std::string> content;
    std::optional<std::string> directory;
    bool test;
  };
  // Each row gives the words after the program name, then the expected config, content, directory
  // and test flag. A short option takes its value as the next word, attached, or after an equals
  // sign that is dropped, so -f=a.yaml yields a.yaml. In a cluster, the first option that takes a
  // value consumes the rest: -tfa.yaml sets test and then reads a.yaml. A lone hyphen counts as a
  // value, and --config= gives an empty path instead of falling back to config.yaml.
  const std::vector<Case> cases = {
      {{"-f", "a.yaml"}, "a.yaml", {}, {}, false},
      {{"--config", "a.yaml"}, "a.yaml", {}, {}, false},
      {{"--config=a.yaml"}, "a.yaml", {}, {}, false},
      {{"-fa.yaml"}, "a.yaml", {}, {}, false},
      {{"-f=a.yaml"}, "a.yaml", {}, {}, false},
      {{"-tf", "a.yaml"}, "a.yaml", {}, {}, true},
      {{"-tfa.yaml"}, "a.yaml", {}, {}, true},
      {{"-c", "-"}, "config.yaml", "-", {}, false},
      {{"--config-content", "YQ=="}, "config.yaml", "YQ==", {}, false},
      {{"--config-content=YQ=="}, "config.yaml", "YQ==", {}, false},
      {{"-d", "/srv/q", "-t"}, "config.yaml", {}, "/srv/q", true},
      {{"--directory=/srv/q", "--test"}, "config.yaml", {}, "/srv/q", true},
      {{"--config="}, "", {}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"quarncore"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = parse_args(argv);
    // The streamed message is evaluated only when the assertion fails, so r.error() is not touched
    // on a successful parse.
    ASSERT_TRUE(r) << c.argv.front() << ": " << r.error().text();
    EXPECT_EQ(r->config, c.config) << c.argv.front();
    EXPECT_EQ(r->config_content, c.content) << c.argv.front();
    EXPECT_EQ(r->directory, c.directory) << c.argv.front();
    EXPECT_EQ(r->test, c.test) << c.argv.front();
  }
}

TEST(EntryCli, ErrorsAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    cli::CliError::Kind kind;
    std::string needle;
  };
  using K = cli::CliError::Kind;
  // Rows pin both the error kind and part of the wording. In a cluster just the bad letter is
  // blamed, so -tx reports -x. A following option is not swallowed as a value, so -f --test is a
  // missing value. Top-level options are refused after a subcommand, as login -t and start -V
  // show. The numeric rows sit outside their ranges: 70000 is above 65535, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
  const std::vector<Case> cases = {
      {{"--bogus"}, K::UnknownArgument, "error: unexpected argument '--bogus' found"},
      {{"-x"}, K::UnknownArgument, "unexpected argument '-x' found"},
      {{"-tx"}, K::UnknownArgument, "unexpected argument '-x' found"},
      {{"bogus"}, K::InvalidSubcommand, "unrecognized subcommand 'bogus'"},
      {{"-f"}, K::NoValue, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-f", "--test"}, K::NoValue, "a value is required for '--config <CONFIG>'"},
      {{"-f", "a", "-f", "b"}, K::ArgumentConflict, "the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"-t", "-t"}, K::ArgumentConflict, "the argument '--test' cannot be used multiple times"},
      {{"--test=yes"}, K::UnexpectedValue, "unexpected value 'yes' for '--test' found"},
      {{"--system-ipv6"}, K::NoValue, "a value is required for '--system-ipv6 <ARG>...'"},
      {{"login", "-t"}, K::UnknownArgument, "unexpected argument '-t' found"},
      {{"login", "a@b", "c@d"}, K::UnknownArgument, "unexpected argument 'c@d' found"},
      {{"logout", "now"}, K::UnknownArgument, "unexpected argument 'now' found"},
      {{"start", "--mode", "direct"}, K::InvalidValue,
       "invalid value 'direct' for '--mode <MODE>'\n  [possible values: rule, global]"},
      {{"start", "--protocol", "ss"}, K::InvalidValue,
       "[possible values: auto, corvale, vless, trojan, hy2, tuic, sudoku, naive]"},
      {{"start", "--proxy-port", "70000"}, K::InvalidValue,
       "invalid value '70000' for '--proxy-port <PORT>': 70000 is not in 0..=65535"},
      {{"start", "--controller-port", "x"}, K::InvalidValue, "invalid digit found in string"},
      {{"start", "--service", "18446744073709551616"}, K::InvalidValue, "number too large to fit in target type"},
      {{"start", "--default-to-proxy", "--default-to-direct"}, K::ArgumentConflict,
       "the argument '--default-to-proxy' cannot be used with '--default-to-direct'"},
      {{"start", "-V"}, K::UnknownArgument, "unexpected argument '-V' found"},
      {{"help", "bogus"}, K::InvalidSubcommand, "unrecognized subcommand 'bogus'"},
      {{"--cronet-version=1"}, K::UnexpectedValue, "unexpected value '1' for '--cronet-version'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"quarncore"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = parse_args(argv);
    ASSERT_FALSE(r) << c.argv.front();
    EXPECT_EQ(r.error().kind(), c.kind) << c.argv.front();
    EXPECT_EQ(r.error().exit_code(), 2) << c.argv.front();
    // The needle may match anywhere in the text, while the next two checks fix the frame around
    // it: a blank line, a usage line and the closing hint with its newline. A change to that
    // shared layout breaks every row at once.
    EXPECT_NE(r.error().text().find(c.needle), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("\n\nUsage: quarncore"), std::string::npos) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("For more information, try '--help'.\n")) << r.error().text();
  }
}

// A request for help or version stops parsing and yields no Args, so a caller has to print the
// error's text and use its exit_code() instead of treating each error as a failure. The -t --help
// row shows that help still wins after another option has been accepted.
TEST(EntryCli, HelpAndVersionExitZero) {
  for (auto argv : {argv_of({"-h"}), argv_of({"--help"}), argv_of({"help"}), argv_of({"-t", "--help"})}) {
    auto r = parse_args(argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::CliError::Kind::DisplayHelp);
    EXPECT_EQ(r.error().exit_code(), 0);
    EXPECT_EQ(r.error().text(), full_help_text());
  }
  for (auto argv : {argv_of({"-V"}), argv_of({"--version"})}) {
    auto r = parse_args(argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::CliError::Kind::DisplayVersion);
    EXPECT_EQ(r.error().exit_code(), 0);
    // This is an exact comparison including the newline, so a change to the program's version
    // string has to be made here as well.
    EXPECT_EQ(r.error().text(), "quarncore 1.9.8\n");
  }
  auto sub = parse_args(argv_of({"help", "start"}));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().exit_code(), 0);
  EXPECT_TRUE(sub.error().text().starts_with("Connect to Veltrip and run the proxy engine\n\nUsage: quarncore start"));
  auto sub2 = parse_args(argv_of({"login", "--help"}));
  ASSERT_FALSE(sub2);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test like
  // starts_with.
  EXPECT_EQ(sub2.error().text().rfind("Sign in with a Veltrip account", 0), 0U);
  EXPECT_NE(sub2.error().text().find("[EMAIL]  Account email; prompts when omitted"), std::string::npos);
}

TEST(EntryCli, HelpTextListsVisibleOptionsOnly) {
  const std::string help = full_help_text();
  EXPECT_TRUE(help.starts_with("Veltrip VPN engine\n\nUsage: quarncore [OPTIONS] [COMMAND]\n"));
  for (const char* needle :
       {"-f, --config <CONFIG>", "Path to configuration file [default: config.yaml]", "-c, --config-content <BASE64>",
        "Base64-encoded configuration content, or '-' to read raw YAML from stdin; takes precedence over -f",
        "-d, --directory <DIRECTORY>", "Home directory", "-t, --test", "Test configuration and exit", "login",
        "Sign in with a Veltrip account", "Remove all Veltrip CLI session and runtime data",
        "Show the current account and services", "-V, --version"}) {
    EXPECT_NE(help.find(needle), std::string::npos) << needle;
  }
  // These words must not appear anywhere in the help, descriptions included. The options
  // themselves still parse, as SystemSettingsOptions shows.
  for (const char* hidden : {"cronet", "system-proxy", "system-ipv6", "Internal"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  auto start = parse_args(argv_of({"start", "-h"}));
  ASSERT_FALSE(start);
  // The generate option is left out of the help for start even though the parser accepts it, which
  // the Subcommands test relies on.
  EXPECT_EQ(start.error().text().find("generate"), std::string::npos);
  EXPECT_NE(start.error().text().find("--no-tui"), std::string::npos);
}

TEST(EntryCli, SystemSettingsOptions) {
  Args a = parse_ok({"--system-proxy", "set", "7", "-", "-", "-"});
  ASSERT_TRUE(a.system_proxy);
  EXPECT_EQ(*a.system_proxy, (std::vector<std::string>{"set", "7", "-", "-", "-"}));

  // Values may begin with a hyphen; a long option of the command ends the list.
  a = parse_ok({"--system-proxy", "off", "-x,-y", "--system-ipv6", "query"});
  EXPECT_EQ(*a.system_proxy, (std::vector<std::string>{"off", "-x,-y"}));
  EXPECT_EQ(*a.system_ipv6, (std::vector<std::string>{"query"}));

  // Occurrences append.
  a = parse_ok({"--system-ipv6", "off", "en0", "--system-ipv6", "en1"});
  EXPECT_EQ(*a.system_ipv6, (std::vector<std::string>{"off", "en0", "en1"}));

  // Options that do not matter in the chosen mode are parsed and ignored.
  a = parse_ok({"-f", "x.yaml", "--system-proxy", "Global", "-t"});
  // The short -t is taken as one more list value here, whereas a long option would have ended the
  // list. Anything meant as a top-level short option therefore has to come before --system-proxy.
  EXPECT_EQ(*a.system_proxy, (std::vector<std::string>{"Global", "-t"}));
  EXPECT_EQ(a.config, "x.yaml");

  // A long option that takes no value ends the list as well, so --cronet-version is parsed as its
  // own flag and does not become a second value.
  a = parse_ok({"--system-ipv6", "query", "--cronet-version"});
  EXPECT_EQ(*a.system_ipv6, (std::vector<std::string>{"query"}));
  EXPECT_TRUE(a.cronet_version);
}

TEST(EntryCli, Subcommands) {
  Args a = parse_ok({"-t", "login"});
  ASSERT_TRUE(a.command);
  EXPECT_EQ(a.command->name(), "login");
  EXPECT_TRUE(a.test);  // accepted and ignored by the account mode

  a = parse_ok({"login", "me@example.com", "--password-stdin"});
  ASSERT_TRUE(a.command);
  // The pointer refers to storage inside a, and is null if the variant holds another command. It
  // is good only until a is assigned again, which is why each parse below is followed by a fresh
  // get_if.
  auto* login = std::get_if<BusinessCommand::Login>(&a.command->value);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->args.email, "me@example.com");
  EXPECT_TRUE(login->args.password_stdin);

  a = parse_ok({"start", "--proxy-port", "7000", "--controller-port=0", "--allow-lan", "--tun",
                "--no-tailscale-compatibility", "--tun-interface", "eth0", "--mode", "global", "--default-to-direct",
                "--protocol", "hysteria2", "--service", "42", "--line", "hk-1", "--no-tui", "--generate"});
  auto* start = std::get_if<BusinessCommand::Start>(&a.command->value);
  ASSERT_NE(start, nullptr);
  // Starting from a default StartArgs and comparing the whole struct also proves that fields not
  // set here keep their defaults. Port 0 is a legal value, at the bottom of the 0 to 65535 range.
  StartArgs want;
  want.proxy_port = 7000;
  want.controller_port = 0;
  want.allow_lan = true;
  want.tun = true;
  want.no_tailscale_compatibility = true;
  want.tun_interface = "eth0";
  want.mode = ProxyMode::Global;
  want.default_to_direct = true;
  want.protocol = ProxyProtocol::Hysteria2;
  want.service = 42;
  want.line = "hk-1";
  want.no_tui = true;
  want.generate = true;
  EXPECT_EQ(start->args, want);

  a = parse_ok({"start"});
  start = std::get_if<BusinessCommand::Start>(&a.command->value);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->args, StartArgs{});

  // For these commands the word typed and the value of name() must be identical, so one loop
  // covers them.
  for (const char* name : {"logout", "website", "reset", "info"}) {
    auto r = parse_args(std::vector<std::string>{"quarncore", name});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->command);
    EXPECT_EQ(r->command->name(), name);
  }
}

// Several words may map to one protocol: hy2 and hysteria2 are the same, and http selects Corvale.
// Matching is case-sensitive, so HY2 gives nullopt, as does an unknown word.
TEST(EntryCli, ProtocolWordsAndAliases) {
  EXPECT_EQ(parse_proxy_protocol_arg("hy2"), ProxyProtocol::Hysteria2);
  EXPECT_EQ(parse_proxy_protocol_arg("hysteria2"), ProxyProtocol::Hysteria2);
  EXPECT_EQ(parse_proxy_protocol_arg("http"), ProxyProtocol::Corvale);
  EXPECT_EQ(parse_proxy_protocol_arg("corvale"), ProxyProtocol::Corvale);
  EXPECT_EQ(parse_proxy_protocol_arg("naive"), ProxyProtocol::Naive);
  EXPECT_EQ(parse_proxy_protocol_arg("HY2"), std::nullopt);
  EXPECT_EQ(parse_proxy_mode_arg("rule"), ProxyMode::Rule);
  EXPECT_EQ(parse_proxy_mode_arg("direct"), std::nullopt);
}

// Compares the ready-made error with one the parser really produces. The real option cannot be
// used for that because parse_args accepts --generate, so the test misspells it by one letter and
// then repairs the name in the message.
TEST(EntryCli, UnavailableGenerateIsTheUnexpectedArgumentError) {
  cli::CliError e = unavailable_generate_error();
  EXPECT_EQ(e.kind(), cli::CliError::Kind::UnknownArgument);
  EXPECT_EQ(e.exit_code(), 2);
  // Exactly what the parser says for an option `start` does not have.
  auto other = parse_args(argv_of({"start", "--generat"}));
  ASSERT_FALSE(other);
  std::string expected = other.error().text();
  // The misspelled name is 9 characters long, and just its first occurrence is replaced. If it
  // were missing, find would return npos and replace would throw std::out_of_range.
  expected.replace(expected.find("--generat"), 9, "--generate");
  EXPECT_EQ(e.text(), expected);
  EXPECT_TRUE(e.text().starts_with("error: unexpected argument '--generate' found\n\nUsage: quarncore start [OPTIONS]"));
}

TEST(EntryCli, ConfigContentOrigin) {
  struct Case {
    std::vector<std::string> argv;
    cli::ValueOrigin origin;
  };
  // An origin is the argv index, counting the program name as 0, and the byte offset of the value
  // within that argument. For -tcQUJD the value follows a hyphen and two letters, giving {1, 3}.
  // For --config-content=QUJD it follows 16 characters and the equals sign, giving {1, 17}. A
  // value in its own argument has offset 0.
  const std::vector<Case> cases = {
      {{"quarncore", "-c", "QUJD"}, {2, 0}},
      {{"quarncore", "-t", "-cQUJD"}, {2, 2}},
      {{"quarncore", "-tcQUJD"}, {1, 3}},
      {{"quarncore", "--config-content=QUJD"}, {1, 17}},
      {{"quarncore", "--config-content", "QUJD", "-t"}, {2, 0}},
  };
  for (const Case& c : cases) {
    auto r = parse_args(c.argv);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->config_content_origin);
    EXPECT_EQ(*r->config_content_origin, c.origin) << c.argv[1];
    // Cuts the argument at the expected origin, which checks the table itself: the position has to
    // land exactly on the first byte of the value.
    EXPECT_EQ(c.argv[c.origin.arg_index].substr(c.origin.offset), "QUJD");
  }
}

TEST(EntryCli, ScrubArgumentOverwritesTheValueBytes) {
  // Writable arrays are needed because scrub_argument changes the bytes in place, and modifying a
  // string literal is undefined behaviour.
  char a0[] = "quarncore";
  char a1[] = "--config-content=c2VjcmV0";
  char a2[] = "-t";
  char* argv[] = {a0, a1, a2, nullptr};
  // Offset 17 is the first byte after the equals sign, so the option name survives and the 8 value
  // bytes become 8 x characters. The length stays the same.
  scrub_argument(3, argv, {1, 17});
  EXPECT_STREQ(a1, "--config-content=xxxxxxxx");
  EXPECT_STREQ(a2, "-t");
  // Index 7 lies beyond the 3 arguments, and in the next call offset 10 lies beyond the 2
  // characters of -t. Both calls must leave the strings as they were.
  scrub_argument(3, argv, {7, 0});   // out of range: nothing
  scrub_argument(3, argv, {2, 10});  // offset past the end: nothing
  EXPECT_STREQ(a2, "-t");
}

// The process's own arguments, as /proc/self/cmdline shows them.
std::vector<std::string> proc_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all = quarn::test_support::slurp_stream(in);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Arguments are separated by NUL bytes. With the bytes a, NUL, b, NUL the loop yields a and b,
  // then start is 4, equal to the size, and it stops without adding an empty entry for the final
  // NUL.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Covers a last argument without a terminator. Without this, end + 1 would wrap round to 0 and
    // the loop would start over forever.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(EntryCli, ScrubbedArgumentDisappearsFromProcCmdline) {
  // The argument strings of this very process lie one after the other,
  // starting at argv[0]; program_invocation_name points there.
  std::vector<std::string> before = proc_cmdline();
  // The scrub below begins at offset 4, so requiring 8 bytes leaves at least 4 to overwrite and 4
  // to compare as untouched. A run without such an argument is skipped, not failed.
  if (before.size() < 2 || before[1].size() < 8) GTEST_SKIP() << "test binary started without arguments";
  std::vector<char*> argv;
  char* p = program_invocation_name;
  for (const std::string& arg : before) {
    // Confirms that the memory at p really holds the argument the kernel reported before anything
    // is written there. It stops the test if the strings are not laid out back to back.
    ASSERT_EQ(std::string(p), arg);
    argv.push_back(p);
    // Steps over the argument and its terminating NUL to reach the next one.
    p += arg.size() + 1;
  }
  const std::string original = before[1];
  scrub_argument(static_cast<int>(argv.size()), argv.data(), {1, 4});
  std::vector<std::string> after = proc_cmdline();
  // The count stays equal only if the terminating NUL is left alone; overwriting it would merge
  // two arguments in the listing.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[1], original.substr(0, 4) + std::string(original.size() - 4, 'x'));
  EXPECT_EQ(after[0], before[0]);
  // Put the argument back for whoever looks at this process next.
  std::memcpy(argv[1], original.data(), original.size());
}

}  // namespace
}  // namespace quarn
