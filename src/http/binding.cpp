/*
 * Turns a failed bind of a request body into the client's answer. Failed checks become messages in
 * the request's language, their keys lose the leading part, and the map is sent; a failure of
 * another kind is answered with the code alone.
 */
#include "http/binding.h"

#include <cctype>

namespace tw::http {

Status ParseFieldLang(std::string_view locale, FieldLang* lang) {
  std::string lower(locale);
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "zh") {
    *lang = FieldLang::kZh;
  } else if (lower == "en") {
    *lang = FieldLang::kEn;
  } else {
    return Status::Error("no translator found for locale \"" + std::string(locale) + "\"");
  }
  return Status::OK();
}

std::map<std::string, std::string> Translate(const std::vector<FieldFailure>& failures, FieldLang lang) {
  std::map<std::string, std::string> out;
  for (const FieldFailure& f : failures) {
    std::string text;
    if (f.tag == "required") {
      text = lang == FieldLang::kZh ? f.field + "为必填字段" : f.field + " is a required field";
    } else {
      text = lang == FieldLang::kZh ? f.field + "校验失败" : f.field + " is invalid";
    }
    // A later failure with the same key replaces the earlier message.
    out[f.key] = std::move(text);
  }
  return out;
}

std::map<std::string, std::string> RemoveTopStruct(const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : fields) {
    const size_t dot = key.find('.');
    // "Req.a.b" becomes "a.b"; if two keys become equal, the one later in key order wins.
    out[dot == std::string::npos ? key : key.substr(dot + 1)] = value;
  }
  return out;
}

void AnswerBindFailure(Context& c, std::string_view handler_name, const BindResult& r) {
  const std::string message = std::string(handler_name) + " invalid param";
  log::Error(message, {log::Err(r.error)});
  if (r.kind == BindResult::Kind::kValidation) {
    nlohmann::ordered_json msg = nlohmann::ordered_json::object();
    for (const auto& [k, v] : RemoveTopStruct(Translate(r.failures, c.field_lang()))) msg[k] = v;
    ResponseErrorWithMsg(c, CodeInvalidParm, std::move(msg));
  } else {
    ResponseError(c, CodeInvalidParm);
  }
}

}  // namespace tw::http
