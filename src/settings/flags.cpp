/*
 * Holds the command-line flag table and parses arguments against it in the manner of Go's flag
 * package. The same rows of name, internal key, kind, default and help drive both Usage and
 * ParseFlags. ParseFlags first stores the defaults under their internal keys, then overwrites
 * those the arguments name, and stops at the first argument that is not a flag. Bad input prints a
 * message to stderr and comes back as exit code 2; nothing here ends the process.
 */
#include "settings/flags.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace bn::settings {
namespace {

// The type of the default picks the overload and with it the flag's kind: false makes a Bool row,
// "" a Text row and 0 an Int row. Without the const char* overload a string literal would convert
// to bool and land here.
FlagRow row(const char* name, const char* key, bool def, const char* help) {
  return {name, key, FlagKind::Bool, def, help};
}
FlagRow row(const char* name, const char* key, const char* def, const char* help) {
  // The explicit std::string matters because a bare char pointer can also convert to the variant's
  // bool alternative.
  return {name, key, FlagKind::Text, std::string(def), help};
}
FlagRow row(const char* name, const char* key, int def, const char* help) {
  return {name, key, FlagKind::Int, std::int64_t{def}, help};
}

FlagTable makeTable() {
  const FlagRow rows[] = {
      row("mod", "_md", "agent", R"(Specify the BN Agent Mode in "client", "server", or "gateway".)"),
      row("cfg", "_cf", "", "Specify the YAML configuration file."),
      row("env", "_ev", false, "Take the agent configuration from the environment variables (conf.<flag>, cred.<flag>)."),
      row("out", "_ot", "", "convert the current setting (command|yaml) to a .properties file."),
      row("dbg", "_dg", false, "Turn on the debug mode; log files are written to the per-user directory."),
      row("ver", "_v", false, "Print the version."),
      row("inf", "_if", false, "Print the product information."),
      row("smp", "_sm", false, "Print the plain result of a one-shot command for scripts."),
      row("hst", "_gh", "", "Specify the gateway address, a websocket URL with host and port."),
      row("sst", "_sh", "", "Specify the connectivity-service base URL."),
      row("zon", "_zn", "", "Specify the zone / service-instance id."),
      row("aid", "_id", "", "Specify the agent id assigned by the service."),
      row("tid", "_ts", "", "Specify the target server id in the client modes."),
      row("grp", "_gp", "", "Specify the group id."),
      row("lpt", "_lp", ":7990", "Specify the local listening address (port)."),
      row("gpt", "_gt", ":7990", "Specify the gateway port in the fuse modes (gw:client, gw:server)."),
      row("hca", "_hc", ":7991",
          R"(Specify a port# to turn on the Healthcheck API. This flag is always on when in the "gateway mode" with the provisioned local port. Upon provisioned, the api is available at <agent_uri>/health.)"),
      row("shc", "_sc", false, "Require basic authentication on the Healthcheck API."),
      row("apt", "_ap", "17990", "Specify the HTTP port of the api and oauth2 modes."),
      row("app", "_an", "webui", "Specify the context path of the web UI in the api mode."),
      row("rht", "_rh", "",
          R"(Specify the Resource Host if the "server" mode is set. E.g. <someip>, <somedomain>. value will be discard when TLS is specified.)"),
      row("rpt", "_rp", "0", R"(Specify the Resource Port list in the server modes; "0" means none given.)"),
      row("vln", "_vn", false, "Turn on the VLAN network support."),
      row("cps", "_cp", 0,
          R"(Specify the Websocket compression-ratio for agent's inter-communication purpose. E.g. [0-9]. "0" is no compression whereas "9" is the best. "-1" indicates system default. "-2" is HuffmanOnly. See RFC 1951 for more detail.)"),
      row("tkn", "_tk", "",
          "Specify the OAuth Token. The token may expire depending on your OAuth provisioner. This flag is ignored if OAuth2 Auto-Refresh were set."),
      row("cid", "_ci", "", "Specify the OAuth2 client id."),
      row("csc", "_cs", "", "Specify the OAuth2 client secret."),
      row("oa2", "_oa", "", "Specify the URL of the OAuth2 provider."),
      row("dur", "_du", 0, "Specify the duration for the next token refresh in seconds. (default 100 years)"),
      row("wtl", "_wl", "0.0.0.0/0,::/0", "Specify the IP allow list, comma-separated CIDR blocks."),
      row("bkl", "_bl", "", "Specify the IP block list, comma-separated addresses."),
      row("tls", "_tl", false, "Turn on TLS: the x:gateway key pair of the cred section, or the api and oauth2 listeners."),
      row("plg", "_pg", false, "Enable BN plugin list. This requires the plugins.yml file presented in the agent path."),
      row("wtr", "_wt", false, "Run as the container watcher."),
      row("dae", "_dm", false, "Run the container watcher as daemon (with -wtr)."),
      row("pxy", "_px", false, "Run the container watcher as proxy / load balancer (with -wtr)."),
      row("fup", "_fu", "", "Specify the file to upload: source and target joined by a colon."),
      row("fdw", "_fd", "", "Specify the file to download: source and target joined by a colon."),
      row("gen", "_gc", false, "Start the certificate request dialogue."),
      row("sgn", "_sg", false, "Start the certificate signing dialogue."),
      row("rnw", "_rn", false, "Start the certificate renewal dialogue."),
      row("vfy", "_vf", false, "Verify a certificate."),
      row("pbk", "_pb", "", "Specify the certificate chain, base64 of PEM."),
      row("pvk", "_ps", "", "Specify the private key, base64 of PEM."),
      row("pvd", "_pd", false, "Print the decrypted private key."),
      row("gsg", "_gs", false, "Create a signature."),
      row("vsg", "_vs", false, "Verify a signature."),
      row("osg", "_od", "", "Specify the signed message, base64."),
      row("exp", "_ex", "60", "Specify the expiry in minutes (accepted, not used)."),
      row("dat", "_da", "", "Specify the input string of the crypto commands."),
      row("enc", "_ep", false, "Encrypt a string or a file."),
      row("dec", "_dp", false, "Decrypt a string or a file."),
      row("vld", "_ve", false, "Validate a key pair and a signature file."),
      row("sig", "_si", "", "Specify the signature file."),
      row("fil", "_fl", "", "Specify the input file of the crypto commands."),
      row("pth", "_ph", "", "Specify a path (accepted, not used)."),
  };
  FlagTable t;
  for (const FlagRow& r : rows) {
    // emplace keeps the first row of a repeated name and drops the second without a word. Internal
    // keys must be unique as well, since ParseFlags stores values by key and two rows with one key
    // would overwrite each other.
    t.emplace(r.name, r);
  }
  return t;
}

// Go's strconv.ParseBool.
bool parseBool(std::string_view s, bool& out) {
  // Only these exact spellings count, so "yes", which the YAML side takes as true, is refused
  // here. out is left untouched on failure.
  static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (s == w) {
      out = true;
      return true;
    }
  }
  for (auto w : kFalse) {
    if (s == w) {
      out = false;
      return true;
    }
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64): optional sign, then a 0x, 0o, 0b or 0 prefix picks the base.
// Returns 0 on success, 1 on syntax error, 2 on range error.
int parseInt(std::string_view s, std::int64_t& out) {
  std::string t(s);
  std::string digits;
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  int base = 10;
  // A lone "0" skips this and stays decimal. Setting bit 0x20 folds X, O and B to lower case and
  // leaves digits as they are. "0x1F" is 31, "0o17" and "017" are both 15, and "-0b101" is -5.
  if (t.size() - i > 1 && t[i] == '0') {
    char p = static_cast<char>(t[i + 1] | 0x20);
    if (p == 'x') {
      base = 16, i += 2;
    } else if (p == 'o') {
      base = 8, i += 2;
    } else if (p == 'b') {
      base = 2, i += 2;
    } else {
      base = 8, i += 1;
    }
  }
  for (; i < t.size(); ++i) {
    if (t[i] != '_') {
      digits += t[i];
    }
  }
  if (digits.empty()) {
    return 1;
  }
  // Checked digit by digit because strtoull would stop quietly at the first bad character and
  // return what it had. 99 lies above all the bases, so any other character fails; "09" fails too,
  // as 9 is no octal digit.
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base) {
      return 1;
    }
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE) {
    return 2;
  }
  // digits holds the magnitude without its sign. 9223372036854775808 is valid only when negative
  // and is mapped directly, because it does not fit a signed value that could then be negated.
  if (neg) {
    if (u > 9223372036854775808ULL) {
      return 2;
    }
    out = u == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(u);
  } else {
    if (u > 9223372036854775807ULL) {
      return 2;
    }
    out = static_cast<std::int64_t>(u);
  }
  return 0;
}

// Only prints; the caller still has to set exitCode and return.
void failWith(const FlagTable&, std::string_view program, const std::string& msg) {
  std::cerr << "Usage of " << program << ":\n  " << program << " -mod <mode> [-flag value]...\n  " << program
            << " -h lists every flag and the flags each mode needs\n"
            << msg << "\n";
  std::cerr.flush();
}

}  // namespace

const FlagTable& CLI_FLAGS() {
  static const FlagTable t = makeTable();
  return t;
}

// The numbers are the positions of the variant's alternatives: bool, string, integer. Reordering
// ConfValue would mislabel kinds here and also break the test for index 1 in
// ConfigSet::LoadFromEnv.
std::string kindName(const ConfValue& v) {
  switch (v.index()) {
    case 0:
      return "bool";
    case 1:
      return "string";
    default:
      return "int";
  }
}

// Lists the flags in table order. A default is shown only for non-empty text and non-zero
// integers, so -lpt ends in (default ":7990"), while -cps, whose default is 0, shows none. Bool
// flags show neither a type word nor a default.
std::string Usage(const FlagTable& table, std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& [name, r] : table) {
    std::string line = "  -" + name;
    if (r.kind == FlagKind::Text) {
      line += " string";
    } else if (r.kind == FlagKind::Int) {
      line += " int";
    }
    // A one-letter bool flag is short enough to have its help on the same line; the others get it
    // on the next line, indented.
    line += name.size() == 1 && r.kind == FlagKind::Bool ? "\t" : "\n    \t";
    line += r.help;
    if (r.kind == FlagKind::Text && !std::get<std::string>(r.def).empty()) {
      line += " (default \"" + std::get<std::string>(r.def) + "\")";
    } else if (r.kind == FlagKind::Int && std::get<std::int64_t>(r.def) != 0) {
      line += " (default " + std::to_string(std::get<std::int64_t>(r.def)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

ParseOutcome ParseFlags(const FlagTable& table, const std::vector<std::string>& args, std::string_view program,
                        std::string_view epilogue) {
  ParseOutcome o;
  // Seeding each row's default means that a later typed read finds the key, with the right kind,
  // even if the flag was not given.
  for (const auto& [name, r] : table) {
    o.values[r.key] = r.def;
  }
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and counts as the first ordinary argument.
    if (a.size() < 2 || a[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      failWith(table, program, "bad flag syntax: " + a);
      o.exitCode = 2;
      return o;
    }
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-fil=a=b" gives the value "a=b". "-out=" gives an empty value
    // that still counts as given, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = table.find(name);
    if (it == table.end()) {
      // Tested only after the lookup failed, so a table that defines its own h or help flag takes
      // precedence.
      if (name == "help" || name == "h") {
        std::cerr << Usage(table, program) << epilogue;
        o.exitCode = 2;
        return o;
      }
      failWith(table, program, "flag provided but not defined: -" + name);
      o.exitCode = 2;
      return o;
    }
    const FlagRow& r = it->second;
    // A bool flag does not take the next argument. "-dbg false" turns debug on and leaves "false"
    // as the argument that ends the flags; turning it off takes "-dbg=false".
    if (r.kind == FlagKind::Bool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        failWith(table, program, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        o.exitCode = 2;
        return o;
      }
      o.values[r.key] = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        failWith(table, program, "flag needs an argument: -" + name);
        o.exitCode = 2;
        return o;
      }
      // The next argument is taken as it stands, even with a leading dash, which is what lets
      // "-cps -1" work. It also means that "-tkn -dbg" makes "-dbg" the token.
      value = args[++i];
    }
    if (r.kind == FlagKind::Text) {
      o.values[r.key] = value;
    } else {
      std::int64_t n = 0;
      if (int rc = parseInt(value, n); rc != 0) {
        failWith(table, program,
                 "invalid value \"" + value + "\" for flag -" + name + ": " + (rc == 1 ? "parse error" : "value out of range"));
        o.exitCode = 2;
        return o;
      }
      // A repeated flag overwrites its earlier value, so the last one wins.
      o.values[r.key] = n;
    }
  }
  // i is the first argument not consumed: the one that stopped the loop, the one after "--", or
  // the end, which leaves rest empty.
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

}  // namespace bn::settings
