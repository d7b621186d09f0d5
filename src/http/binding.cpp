#include "http/binding.h"

#include <atomic>
#include <cctype>

#include "http/json_depth.h"

namespace tw::http {
namespace {

enum class Lang { kZh, kEn };
std::atomic<Lang> g_lang{Lang::kZh};

}  // namespace

Status InitTrans(std::string_view locale) {
  std::string lower(locale);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "zh") {
    g_lang = Lang::kZh;
  } else if (lower == "en") {
    g_lang = Lang::kEn;
  } else {
    return Status::Error("no translator found for locale \"" + std::string(locale) + "\"");
  }
  return Status::OK();
}

std::map<std::string, std::string> Translate(const std::vector<FieldFailure>& failures) {
  std::map<std::string, std::string> out;
  const Lang lang = g_lang.load();
  for (const FieldFailure& f : failures) {
    std::string text;
    if (f.tag == "required") {
      text = lang == Lang::kZh ? f.field + "为必填字段" : f.field + " is a required field";
    } else {
      text = lang == Lang::kZh ? f.field + "校验失败" : f.field + " is invalid";
    }
    out[f.key] = std::move(text);
  }
  return out;
}

std::map<std::string, std::string> RemoveTopStruct(const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : fields) {
    const size_t dot = key.find('.');
    out[dot == std::string::npos ? key : key.substr(dot + 1)] = value;
  }
  return out;
}

void AnswerBindFailure(Context& c, std::string_view handler_name, const BindResult& r) {
  const std::string message = std::string(handler_name) + " invalid param";
  log::Error(message, {log::Err(r.error)});
  if (r.kind == BindResult::Kind::kValidation) {
    nlohmann::ordered_json msg = nlohmann::ordered_json::object();
    for (const auto& [k, v] : RemoveTopStruct(Translate(r.failures))) msg[k] = v;
    ResponseErrorWithMsg(c, CodeInvalidParm, std::move(msg));
  } else {
    ResponseError(c, CodeInvalidParm);
  }
}

namespace detail {

const char* JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

std::string TypeError(const Json& j, const std::string& where, std::string_view type) {
  std::string shown = j.is_number() ? "number " + j.dump() : JsonKindName(j);
  return "json: cannot unmarshal " + shown + " into field " + where + " of type " + std::string(type);
}

bool KeyMatchesFold(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

bool ParseJson(std::string_view text, Json* out, std::string* error) {
  if (!JsonDepthWithin(text)) {
    *error = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    *out = Json::parse(text);
    return true;
  } catch (const Json::exception& e) {
    *error = e.what();
    return false;
  }
}

std::string ValidationErrorText(const std::vector<FieldFailure>& failures) {
  std::string out;
  for (const FieldFailure& f : failures) {
    if (!out.empty()) out.push_back('\n');
    out += "Key: '" + f.key + "' Error:Field validation for '" + f.field + "' failed on the '" + f.tag + "' tag";
  }
  return out;
}

}  // namespace detail
}  // namespace tw::http
