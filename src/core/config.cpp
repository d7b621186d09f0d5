// Reading config.yaml into AppConfig: case-insensitive keys, lenient value conversion.
#include "core/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

namespace tw::config {
namespace {

// The file start-up reads, relative to the working folder; no other place is searched.
constexpr const char* kConfigPath = "config.yaml";

// Folds only ASCII A to Z, so the result does not depend on the locale and bytes of UTF-8 text
// stay as they are. Field tables must hold lower-case keys, since only the file's side is folded.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A scalar written without quotes (and without an explicit tag) is "plain"; YAML resolves such
// scalars to numbers and booleans, quoted ones are always text.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a section";
    case YAML::NodeType::Scalar:
      return "\"" + node.Scalar() + "\"";
    default:
      return "nothing";
  }
}

Status KeyError(const std::string& path, const YAML::Node& node, std::string_view want) {
  std::ostringstream msg;
  msg << "key \"" << path << "\"";
  if (!node.Mark().is_null()) msg << " (line " << node.Mark().line + 1 << ")";
  msg << ": cannot convert " << KindName(node) << " to " << want;
  return Status::Error(msg.str());
}

// Parses an integer written in decimal with an optional sign; plain scalars may also use the
// YAML forms 0x (hex) and 0o (octal). Returns false on anything else or on overflow.
bool ParseInt(std::string_view text, bool plain, int64_t* out) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size test demands a digit after the prefix: a bare 0x stays decimal and fails at the x.
  // The sign is already gone, so -0x10 gives -16, while 010 has no prefix and reads as ten.
  if (plain && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Division truncates toward zero, which makes this the exact limit for acc * base - d staying
    // at or above min. In decimal, with acc at -922337203685477580, a last digit of 8 passes and
    // gives INT64_MIN, while 9 raises the limit to -922337203685477579 and is refused.
    if (acc < (min + d) / base) return false;
    acc = acc * base - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused while the same
    // digits after a minus sign are accepted.
    if (acc == min) return false;
    acc = -acc;
  }
  *out = acc;
  return true;
}

Status DecodeText(const YAML::Node& node, const std::string& path, std::string* out) {
  // A key with no value overwrites the field's initial value with empty text; ParseStaged later
  // fills in a default for the fields that have one.
  if (node.IsNull()) {
    out->clear();
    return Status::OK();
  }
  // Numbers and booleans written plainly are kept as written ("8080" stays "8080"); keeping the
  // text rather than re-printing a resolved number never changes a value such as a key "0123".
  if (!node.IsScalar()) return KeyError(path, node, "text");
  *out = node.Scalar();
  return Status::OK();
}

Status DecodeInt64(const YAML::Node& node, const std::string& path, int64_t* out) {
  // A key present without a value means 0, not the field's initial value: a bare qa_max_in_flight
  // gives 0, which turns the limit off, where leaving the key out keeps 64.
  if (node.IsNull()) {
    *out = 0;
    return Status::OK();
  }
  if (!node.IsScalar()) return KeyError(path, node, "an integer");
  const std::string& text = node.Scalar();
  if (text.empty() && !IsPlain(node)) {  // "" is the zero value
    *out = 0;
    return Status::OK();
  }
  if (!ParseInt(text, IsPlain(node), out)) return KeyError(path, node, "a 64-bit integer");
  return Status::OK();
}

Status DecodeInt32(const YAML::Node& node, const std::string& path, int32_t* out) {
  int64_t wide = 0;
  // Reads through the 64-bit decoder and then narrows, so a port of 3000000000 parses but is
  // refused here, being above 2147483647. Both kinds of failure get the same 32-bit message, and
  // *out is left alone.
  if (!DecodeInt64(node, path, &wide).ok() || wide < std::numeric_limits<int32_t>::min() ||
      wide > std::numeric_limits<int32_t>::max()) {
    return KeyError(path, node, "a 32-bit integer");
  }
  *out = static_cast<int32_t>(wide);
  return Status::OK();
}

Status DecodeBool(const YAML::Node& node, const std::string& path, bool* out) {
  if (node.IsNull()) {
    *out = false;
    return Status::OK();
  }
  if (!node.IsScalar()) return KeyError(path, node, "a boolean");
  const std::string& t = node.Scalar();
  // Matches the text itself, quoted or not, and only in these spellings: yes, on and tRuE end in
  // the error below.
  if (t == "true" || t == "True" || t == "TRUE" || t == "1") {
    *out = true;
  } else if (t == "false" || t == "False" || t == "FALSE" || t == "0" ||
             (t.empty() && !IsPlain(node))) {
    *out = false;
  } else {
    return KeyError(path, node, "a boolean (true/false or 1/0)");
  }
  return Status::OK();
}

// A sequence of texts; a single text is a list of one, an empty or null value an empty list.
Status DecodeTextList(const YAML::Node& node, const std::string& path, std::vector<std::string>* out) {
  // Clearing first makes the file's list replace the initial one rather than add to it, so naming
  // trusted_proxies drops the loopback entries unless the list repeats them.
  out->clear();
  if (node.IsNull()) return Status::OK();
  if (node.IsScalar()) {
    if (!node.Scalar().empty()) out->push_back(node.Scalar());
    return Status::OK();
  }
  if (!node.IsSequence()) return KeyError(path, node, "a list of texts");
  for (size_t i = 0; i < node.size(); ++i) {
    const YAML::Node item = node[i];
    // An item without a value is refused too, with its zero-based place in the path, such as
    // cors_origins[2]. An empty quoted item is kept, unlike a lone empty text above.
    if (!item.IsScalar()) return KeyError(path + "[" + std::to_string(i) + "]", item, "text");
    out->push_back(item.Scalar());
  }
  return Status::OK();
}

using Target = std::variant<std::string*, int32_t*, int64_t*, bool*, std::vector<std::string>*, log::LogConfig*>;
// Ties a lower-case key to the place its value goes; the pointer's type alone picks the decoder,
// so a field of a new type needs an entry in Target and an overload in DecodeValue's Visitor.
struct FieldSpec {
  const char* key;
  Target target;
};

Status DecodeSection(const YAML::Node& node, const std::string& prefix,
                     std::initializer_list<FieldSpec> fields);

Status DecodeValue(const YAML::Node& node, const std::string& path, const Target& target) {
  struct Visitor {
    const YAML::Node& node;
    const std::string& path;
    Status operator()(std::string* t) const { return DecodeText(node, path, t); }
    Status operator()(int32_t* t) const { return DecodeInt32(node, path, t); }
    Status operator()(int64_t* t) const { return DecodeInt64(node, path, t); }
    Status operator()(bool* t) const { return DecodeBool(node, path, t); }
    Status operator()(std::vector<std::string>* t) const { return DecodeTextList(node, path, t); }
    Status operator()(log::LogConfig* t) const {
      *t = log::LogConfig{};  // a missing or empty section gives every field its zero value
      // The reset above happens at each occurrence of the key, so when log and Log both appear the
      // second replaces the first whole and their fields are not merged.
      if (node.IsNull()) return Status::OK();
      if (!node.IsMap()) return KeyError(path, node, "a section");
      return DecodeSection(node, path + ".",
                           {{"level", &t->level},
                            {"filename", &t->filename},
                            {"max_size", &t->max_size},
                            {"max_age", &t->max_age},
                            {"max_backups", &t->max_backups}});
    }
  };
  return std::visit(Visitor{node, path}, target);
}

Status DecodeSection(const YAML::Node& node, const std::string& prefix,
                     std::initializer_list<FieldSpec> fields) {
  // Keys are matched without regard to case; when a key appears twice (say Port and port), the
  // later one wins. Keys no field takes are ignored.
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = Lower(kv.first.Scalar());
    for (const FieldSpec& f : fields) {
      if (key != f.key) continue;
      // Passes f.key rather than the file's spelling, so errors name the key in lower case. The
      // first bad value ends the section, with the fields before it already written.
      Status st = DecodeValue(kv.second, prefix + f.key, f.target);
      if (!st.ok()) return st;
      break;
    }
  }
  return Status::OK();
}

// How far ParseStaged got; Init picks the line it prints from this, and prints nothing for kCheck.
enum class Stage { kOk, kRead, kDecode, kCheck };

// Works in a fixed order: parse, reset *out, decode, check, then fill the provider and model
// defaults. The signing key is checked before the limits, so a file wrong in both reports the key.
// Text that does not parse returns before the reset and leaves *out alone.
Stage ParseStaged(std::string_view yaml_text, AppConfig* out, Status* status) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    *status = Status::Error(std::string("parse yaml: ") + e.what());
    return Stage::kRead;
  }
  *out = AppConfig{};
  // An empty file gives a null root, which passes with the initial values and then fails on the
  // missing signing key; a list or bare text at the top is refused here.
  if (!root.IsNull() && !root.IsMap()) {
    *status = Status::Error("the file must hold a section of keys, not " + KindName(root));
    return Stage::kDecode;
  }
  if (root.IsMap()) {
    Status st = DecodeSection(root, "",
                              {{"addr", &out->addr},
                               {"name", &out->name},
                               {"mode", &out->mode},
                               {"port", &out->port},
                               {"start_time", &out->start_time},
                               {"machine_id", &out->machine_id},
                               {"chunk_size", &out->chunk_size},
                               {"chunk_overlap", &out->chunk_overlap},
                               {"deepseek_timeout", &out->deepseek_timeout},
                               {"tls", &out->tls},
                               {"certificatefile", &out->certificatefile},
                               {"privatekeyfile", &out->privatekeyfile},
                               {"log", &out->log},
                               {"token_signing_key", &out->token_signing_key},
                               {"initial_admin_password", &out->initial_admin_password},
                               {"deepseek_base_url", &out->deepseek_base_url},
                               {"model_hub", &out->model_hub},
                               {"llm_model", &out->llm_model},
                               {"cors_origins", &out->cors_origins},
                               {"trusted_proxies", &out->trusted_proxies},
                               {"qa_max_in_flight", &out->qa_max_in_flight},
                               {"qa_rate_per_minute", &out->qa_rate_per_minute},
                               {"qa_max_question_chars", &out->qa_max_question_chars},
                               {"approx_index_min_sections", &out->approx_index_min_sections},
                               {"approx_index_ef", &out->approx_index_ef},
                               {"database", &out->database},
                               {"postgres_dsn", &out->postgres_dsn}});
    if (!st.ok()) {
      *status = st;
      return Stage::kDecode;
    }
  }
  if (out->token_signing_key.empty()) {
    *status = Status::Error("token_signing_key is missing or empty; set it in config.yaml");
    return Stage::kCheck;
  }
  // size() counts bytes, so 16 characters of two UTF-8 bytes each reach the minimum of 32.
  if (out->token_signing_key.size() < kMinSigningKeyBytes) {
    *status = Status::Error("token_signing_key is " + std::to_string(out->token_signing_key.size()) +
                            " bytes, shorter than " + std::to_string(kMinSigningKeyBytes) +
                            "; set a long random text in config.yaml (e.g. openssl rand -base64 48)");
    return Stage::kCheck;
  }
  for (const auto& [key, value] : {std::pair{"qa_max_in_flight", out->qa_max_in_flight},
                                   std::pair{"qa_rate_per_minute", out->qa_rate_per_minute},
                                   std::pair{"qa_max_question_chars", out->qa_max_question_chars}}) {
    if (value < 0) {
      *status = Status::Error(std::string(key) + " is " + std::to_string(value) + "; use 0 (no limit) or more");
      return Stage::kDecode;
    }
  }
  if (out->approx_index_min_sections < 0) {
    *status = Status::Error("approx_index_min_sections is " + std::to_string(out->approx_index_min_sections) +
                            "; use 0 (off) or more");
    return Stage::kDecode;
  }
  // Zero is no off switch here, so a bare approx_index_ef, which decodes to 0, is refused; a
  // missing key keeps 64.
  if (out->approx_index_ef < 1 || out->approx_index_ef > 10000) {
    *status = Status::Error("approx_index_ef is " + std::to_string(out->approx_index_ef) + "; use 1 to 10000");
    return Stage::kDecode;
  }
  // The folded name is stored back, so Postgres is accepted and later comparisons need only the
  // lower-case form. The empty test below catches a key with no value, which overwrote the initial
  // sqlite.
  out->database = Lower(out->database);
  if (out->database.empty()) out->database = "sqlite";
  if (out->database != "sqlite" && out->database != "postgres") {
    *status = Status::Error("database is \"" + out->database + "\"; use sqlite or postgres");
    return Stage::kDecode;
  }
  if (out->database == "postgres" && out->postgres_dsn.empty()) {
    *status = Status::Error("database is postgres but postgres_dsn is empty; set the connection string");
    return Stage::kDecode;
  }
  // These fields start out empty in AppConfig, so one test covers both a missing key and a blank
  // one.
  if (out->deepseek_base_url.empty()) out->deepseek_base_url = kDefaultProviderBaseUrl;
  if (out->model_hub.empty()) out->model_hub = kDefaultModelHub;
  if (out->llm_model.empty()) out->llm_model = kDefaultLlmModel;
  *status = Status::OK();
  return Stage::kOk;
}

}  // namespace

Status Parse(std::string_view yaml_text, AppConfig* out) {
  Status st;
  ParseStaged(yaml_text, out, &st);
  return st;
}

Status Init(AppConfig* out) {
  std::ifstream in(kConfigPath, std::ios::binary);
  if (!in) {
    Status st = Status::Error(std::string("open ") + kConfigPath + ": " + std::strerror(errno));
    std::cout << "read config file failed: " << st.message() << std::endl;
    return st;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    Status st = Status::Error(std::string("read ") + kConfigPath + ": " + std::strerror(errno));
    std::cout << "read config file failed: " << st.message() << std::endl;
    return st;
  }
  // Parsing goes into a local record that is moved out only on kOk, because ParseStaged may stop
  // with its output half filled.
  AppConfig conf;
  Status st;
  switch (ParseStaged(text.str(), &conf, &st)) {
    case Stage::kOk:
      *out = std::move(conf);
      break;
    case Stage::kRead:
      std::cout << "read config file failed: " << st.message() << std::endl;
      break;
    case Stage::kDecode:
      std::cout << "unmarshal config failed: " << st.message() << std::endl;
      break;
    case Stage::kCheck:
      break;
  }
  return st;
}

}  // namespace tw::config
