// Binding of request bodies into C++ records (core/record_json.h describes the mapping and the
// "required" check), the Chinese field-check messages, and the answer of a failed bind.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record_json.h"
#include "core/status.h"
#include "http/context.h"
#include "http/envelope.h"
#include "http/json_writer.h"

namespace tw::http {

// The record mapping, under the names handlers use.
using record::BindJSON;
using record::BindResult;
using record::BindValue;
using record::FieldFailure;
using record::FieldFlag;
using record::kOmitEmpty;
using record::kRequired;
using record::Record;
using record::ToJson;

// The field-check language of a locale ("zh" or "en", any letter case). Fails with a message
// naming the locale when there is none for it; *lang is then unchanged.
Status ParseFieldLang(std::string_view locale, FieldLang* lang);
// Translates failed checks into a map from failure key to message ("word为必填字段").
std::map<std::string, std::string> Translate(const std::vector<FieldFailure>& failures,
                                             FieldLang lang = FieldLang::kZh);
// A new map whose keys have lost everything up to and including their first ".".
std::map<std::string, std::string> RemoveTopStruct(const std::map<std::string, std::string>& fields);

// The answer for a failed bind, as every handler gives it: ERROR "<handler> invalid param" with
// the failure under `error`, then code 1001 with the map of field messages as `msg` (failed
// checks, in the request's field_lang) or with "请求参数错误" (anything else).
void AnswerBindFailure(Context& c, std::string_view handler_name, const BindResult& r);

// Binds the request body into *out; on failure answers as AnswerBindFailure and returns false,
// and the handler returns at once.
template <Record T>
bool BindOrAnswer(Context& c, std::string_view handler_name, T* out) {
  BindResult r = BindJSON(c.body(), out);
  if (r.ok()) return true;
  AnswerBindFailure(c, handler_name, r);
  return false;
}

}  // namespace tw::http
