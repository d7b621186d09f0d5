// The Person summary of a user, which every record with a creator or last modifier carries, and
// its lookup through the person cache (SQL in user_store.cpp).
//
// Person is a plain value. GetPersonInfoByID leases a connection from the pool it is given and
// uses the person cache it is given (both lock themselves); it may run on any number of request
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result_codes.h"
#include "core/status.h"

namespace tw::store {
class Pool;
class ByteCache;
}  // namespace tw::store

namespace tw::auth {

// The summary of a user, as answered and as kept in the person cache (JSON keys in this order).
struct Person {
  int32_t UserID = 0;
  std::string UserCode;
  std::string Username;
  int32_t DeptID = 0;
  std::string DeptCode;
  std::string DeptName;
  int16_t IsOperator = 0;
  int32_t OpID = 0;
  std::string OpName;
  std::string Description;
  std::string Mobile;
  std::string Email;
  int16_t Gender = 0;
  int16_t SystemFlag = 0;
  int16_t Status = 0;
  std::string CreateDate;
  std::string Ts;
  int16_t Dr = 0;

  static constexpr std::string_view kRecordName = "Person";
  template <class V>
  static void Fields(V& v) {
    v("id", &Person::UserID);
    v("code", &Person::UserCode);
    v("name", &Person::Username);
    v("deptid", &Person::DeptID);
    v("deptcode", &Person::DeptCode);
    v("deptname", &Person::DeptName);
    v("isoperator", &Person::IsOperator);
    v("op_id", &Person::OpID);
    v("opname", &Person::OpName);
    v("description", &Person::Description);
    v("mobile", &Person::Mobile);
    v("email", &Person::Email);
    v("gender", &Person::Gender);
    v("systemflag", &Person::SystemFlag);
    v("status", &Person::Status);
    v("createdate", &Person::CreateDate);
    v("ts", &Person::Ts);
    v("dr", &Person::Dr);
  }
};

// Fills the summary of person->UserID: from the person cache when it holds it, else from
// sysuser in db (deleted users included), which is then cached. 10100 when no user has that id.
Status GetPersonInfoByID(store::Pool& db, store::ByteCache& cache, Person* person);

}  // namespace tw::auth
