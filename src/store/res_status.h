// Operation-level result numbers (ResStatus) that store operations return. The HTTP layer owns
// the full table with its messages; these mirror the numbers so that store code does not depend
// on the HTTP layer.
#pragma once

#include <cstdint>

namespace tw::store {

using ResStatus = int64_t;

inline constexpr ResStatus kStatusSuccess = 0;          // "success"
inline constexpr ResStatus kStatusRowChanged = 10001;   // "其他用户正在修改数据"
inline constexpr ResStatus kStatusUserNotExist = 10100;  // "用户不存在"
inline constexpr ResStatus kStatusWrongPassword = 10101;  // "密码错误"
inline constexpr ResStatus kStatusUnknownError = 90900;  // "不明原因错误"
inline constexpr ResStatus kStatusServerError = 90902;   // "服务器内部错误"

}  // namespace tw::store
