// The answer envelope of every JSON API request, `ResponseData`, and the three operations that
// write it. All three set HTTP status 200, Content-Type "application/json; charset=utf-8" (unless
// a handler set one already) and the envelope as compact JSON with "<", ">" and "&" escaped
// inside strings. They do not stop the handler chain: the caller returns after calling one.
//
// Stateless; safe from any thread (each call touches only its own Context).
#pragma once

#include <nlohmann/json.hpp>

#include "core/result_codes.h"
#include "http/context.h"

namespace tw::http {

// {"code":..,"status":..,"statusMsg":..,"msg":..,"data":..} in this key order.
struct ResponseData {
  ResCode code = CodeSuccess;
  ResStatus status = StatusOK;
  nlohmann::ordered_json status_msg;  // as a rule Msg(status)
  nlohmann::ordered_json msg;         // as a rule Msg(code); field messages for failed checks
  nlohmann::ordered_json data;        // the operation's result or null
};

nlohmann::ordered_json EnvelopeJson(const ResponseData& r);
// Writes r as the answer (status 200, JSON Content-Type unless set).
void WriteResponseData(Context& c, const ResponseData& r);

// code 1000, status, statusMsg Msg(status), msg "success", data.
void ResponseSuccess(Context& c, ResStatus status, nlohmann::ordered_json data);
// code, status 90901, statusMsg "响应错误", msg Msg(code), data null.
void ResponseError(Context& c, ResCode code);
// code, status 90901, statusMsg "响应错误", msg the given value unchanged, data null.
void ResponseErrorWithMsg(Context& c, ResCode code, nlohmann::ordered_json msg);

}  // namespace tw::http
