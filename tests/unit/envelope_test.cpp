// The answer envelope: exact bytes, code tables with their fallbacks, and the JSON writer.
#include "http/envelope.h"

#include <gtest/gtest.h>

#include "http/json_writer.h"
#include "core/result_codes.h"
#include "http_test_util.h"

namespace tw::http {
namespace {

using testing::FakeRequest;

// Each case writes its answer through a callback, and the whole body is compared as one string.
// Key order, spacing and escaping are therefore fixed along with the values, and reordering the
// envelope's keys fails here even though the JSON would mean the same.
TEST(EnvelopeTest, AnswersAreExactBytes) {
  struct Case {
    const char* name;
    std::function<void(Context&)> answer;
    const char* body;
  };
  // The two kinds of answer vary different fields. Success keeps code 1000 and msg "success" while
  // status changes: another user's edit gives 10001 and still counts as code 1000. An error keeps
  // status 90901 while code changes. An unknown number is passed through as it is and only its
  // text falls back: status 4242 stays 4242, code 7 stays 7.
  const Case cases[] = {
      {"success with data", [](Context& c) { ResponseSuccess(c, StatusOK, {{"a", 1}}); },
       R"({"code":1000,"status":0,"statusMsg":"success","msg":"success","data":{"a":1}})"},
      {"success reporting another's edit", [](Context& c) { ResponseSuccess(c, StatusOtherEdit, nullptr); },
       R"({"code":1000,"status":10001,"statusMsg":"其他用户正在修改数据","msg":"success","data":null})"},
      {"unknown status falls back", [](Context& c) { ResponseSuccess(c, static_cast<ResStatus>(4242), nullptr); },
       R"({"code":1000,"status":4242,"statusMsg":"不明原因错误","msg":"success","data":null})"},
      {"error", [](Context& c) { ResponseError(c, CodeInvalidToken); },
       R"({"code":1100,"status":90901,"statusMsg":"响应错误","msg":"登录凭据已经过期","data":null})"},
      {"unknown code falls back", [](Context& c) { ResponseError(c, static_cast<ResCode>(7)); },
       R"({"code":7,"status":90901,"statusMsg":"响应错误","msg":"服务繁忙","data":null})"},
      {"error with message object",
       [](Context& c) { ResponseErrorWithMsg(c, CodeInvalidParm, {{"usercode", "usercode为必填字段"}}); },
       R"({"code":1001,"status":90901,"statusMsg":"响应错误","msg":{"usercode":"usercode为必填字段"},"data":null})"},
      {"html characters escaped",
       [](Context& c) { ResponseSuccess(c, StatusOK, nlohmann::ordered_json("<b>&amp;</b>")); },
       R"({"code":1000,"status":0,"statusMsg":"success","msg":"success","data":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Request and context are new for each case, since a body or header left from the case before
    // would spoil the exact comparison.
    FakeRequest fr("POST", "/api/v1/x");
    Context c(fr.req);
    tc.answer(c);
    // Error answers also go out with HTTP status 200, so a client learns of a failure from the
    // body's code.
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(c.response_body(), tc.body);
    EXPECT_FALSE(c.IsAborted());  // the caller returns by itself
  }
}

// ResponseError supplies the JSON content type only when none is set. The header is set in lower
// case and read back in mixed case, so the test also needs header names to match regardless of
// case.
TEST(EnvelopeTest, KeepsContentTypeSetByHandler) {
  FakeRequest fr("POST", "/x");
  Context c(fr.req);
  c.SetHeader("content-type", "text/plain");
  ResponseError(c, CodeNeedLogin);
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "text/plain");
}

TEST(ResultCodesTest, EveryRowAndFallback) {
  // The tables hold enum values, not plain ints, because the argument's type selects which Msg
  // runs. Code 999 gets the same text as CodeServerBusy, so the text alone does not tell the two
  // apart.
  const std::pair<ResCode, const char*> codes[] = {
      {CodeSuccess, "success"}, {CodeInvalidParm, "请求参数错误"}, {CodeServerBusy, "服务繁忙"},
      {CodeInternalError, "服务器内部错误"}, {CodeInvalidToken, "登录凭据已经过期"}, {CodeNeedLogin, "需要登录"},
      {CodeClientUnknown, "未知客户端"}, {CodeClientEmpty, "客户端类型为空"},
      {CodeTokenDestroy, "登录凭据已经被管理员销毁"}, {CodeLoginOther, "登录凭据无效,用户已经在其他终端登录"},
      {static_cast<ResCode>(999), "服务繁忙"}};
  for (const auto& [code, msg] : codes) EXPECT_EQ(Msg(code), msg) << code;

  // A status left out of this list is simply not checked, so a new one needs its own row. The last
  // row, -1, shares its text with StatusErrorUnknow.
  const std::pair<ResStatus, const char*> statuses[] = {
      {StatusOK, "success"}, {StatusOtherEdit, "其他用户正在修改数据"}, {StatusDataDeleted, "数据已经删除"},
      {StatusUserNotExist, "用户不存在"}, {StatusInvalidPassword, "密码错误"},
      {StatusPasswordDisaccord, "两次输入的密码不一致"}, {StatusUserDisabled, "用户已停用"},
      {StatusUserLocked, "用户已经锁定"}, {StatusRoleNameExist, "角色名称已经存在"},
      {StatusRoleUserExist, "角色和用户对照关系已经存在"}, {StatusRoleAuthExist, "该角色已经分配权限"},
      {StatusRoleQuoted, "角色已经被引用"}, {StatusUserIDExist, "用户编码已经存在"},
      {StatusUserNameExist, "用户名称已经存在"}, {StatusUserMobileExist, "用户手机号码已经存在"},
      {StatusUserEmailExist, "用户电子邮件已经存在"}, {StatusProfileOnlySelf, "用户只能修改自己的信息"},
      {StatusDeptCodeExist, "部门编码已经存在"}, {StatusDeptFatherSelf, "上级部门不能为部门自身"},
      {StatusDeptFatherCircle, "上级部门循环"}, {StatusDeptLowLevelExist, "存在下级部门"},
      {StatusDeptPersonUsed, "已经被人员档案引用"}, {StatusDeptNotExist, "部门不存在"},
      {StatusFileOpenFailed, "文件打开失败"}, {StatusFileUploadFailed, "文件上传失败"},
      {StatusFileGetUrlFailed, "获取文件url失败"}, {StatusFileNotExist, "文件不存在"},
      {StatusKNNameExist, "知识库名称已经存在"}, {StatusKNEmpty, "本地知识库为空"},
      {StatusUDWNameExist, "自定义分词已存在"}, {StatusUDSWNameExist, "自定义停用词已存在"},
      {StatusAPIKeyNotExist, "没有设置deepseek API Key"}, {StatusAPIErr400, "deepseek格式错误"},
      {StatusAPIErr401, "deepseek认证失败"}, {StatusAPIErr402, "deepseek余额不足"},
      {StatusAPIErr422, "deepseek参数错误"}, {StatusAPIErr429, "deepseek请求速率达到上限"},
      {StatusAPIErr500, "deepseek服务器故障"}, {StatusAPIErr503, "deepseek服务器繁忙"},
      {StatusUserUsed, "被用户档案引用"}, {StatusDeptLeaderUsed, "被部门档案引用"},
      {StatusErrorUnknow, "不明原因错误"}, {StatusResCodeError, "响应错误"},
      {StatusInternalError, "服务器内部错误"}, {StatusResReject, "服务器拒绝"}, {StatusResNoData, "没有数据"},
      {StatusOverRecord, "记录数量超过最大允许数量"}, {StatusDsAPIError, "Deepseek API 错误"},
      {static_cast<ResStatus>(-1), "不明原因错误"}};
  for (const auto& [status, msg] : statuses) EXPECT_EQ(Msg(status), msg) << status;

  // HTTP statuses without a row of their own become StatusDsAPIError. That includes 200, so the
  // result never signals success.
  const std::pair<int, ResStatus> provider[] = {{400, StatusAPIErr400}, {401, StatusAPIErr401},
                                                {402, StatusAPIErr402}, {422, StatusAPIErr422},
                                                {429, StatusAPIErr429}, {500, StatusAPIErr500},
                                                {503, StatusAPIErr503}, {418, StatusDsAPIError},
                                                {200, StatusDsAPIError}};
  for (const auto& [http, status] : provider) EXPECT_EQ(DsErrResStatus(http), status) << http;
}

TEST(JsonWriterTest, EscapesAndNumbers) {
  using J = nlohmann::ordered_json;
  struct Case {
    J value;
    const char* text;
  };
  const Case cases[] = {
      {J("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")"},
      {J("<script>&</script>"), R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {J("中文\u2028"), "\"中文\\u2028\""},
      {J(std::string("ok\xff!")), R"("ok\ufffd!")"},
      {J(Float32Value(0.7f)), "0.7"},
      {J(Float32Value(0.8f)), "0.8"},
      {J(1.0), "1"},
      {J(-2.5), "-2.5"},
      {J(1e-7), "1e-7"},
      {J(1e21), "1e+21"},
      {J(123456789012345678), "123456789012345678"},
      {J({{"z", 1}, {"a", nullptr}, {"m", J::array({true, false})}}), R"({"z":1,"a":null,"m":[true,false]})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Marshal(tc.value), tc.text);
  // Unordered objects come out sorted by key, as maps do.
  EXPECT_EQ(Marshal(nlohmann::json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace tw::http
