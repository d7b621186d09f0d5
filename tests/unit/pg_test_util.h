// A fresh PostgreSQL database per test, on the cluster named by TIDEWELL_TEST_PG: libpq
// connection keywords without a dbname, e.g. "host=127.0.0.1 port=55432 user=tidewell"
// (scripts/test.sh starts a throwaway cluster and sets it). Without it the PostgreSQL tests skip.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace tw::store::testing {

class PgTestDb {
 public:
  PgTestDb() {
    const char* base = std::getenv("TIDEWELL_TEST_PG");
    if (base == nullptr || *base == '\0') return;
    base_ = base;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = "tw_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    for (char& c : name_) c = std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '_';
    name_ = name_.substr(0, 63);
    Admin("drop database if exists " + name_ + " with (force)");
    ok_ = Admin("create database " + name_);
  }
  ~PgTestDb() {
    if (ok_) Admin("drop database if exists " + name_ + " with (force)");
  }
  PgTestDb(const PgTestDb&) = delete;
  PgTestDb& operator=(const PgTestDb&) = delete;

  bool available() const { return ok_; }
  std::string dsn() const { return base_ + " dbname=" + name_; }

 private:
  bool Admin(const std::string& sql) {
    PGconn* c = PQconnectdb((base_ + " dbname=postgres").c_str());
    bool done = PQstatus(c) == CONNECTION_OK;
    if (done) {
      PQclear(PQexec(c, "set client_min_messages = warning"));
      PGresult* r = PQexec(c, sql.c_str());
      done = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!done) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
      PQclear(r);
    } else {
      ADD_FAILURE() << "TIDEWELL_TEST_PG: " << PQerrorMessage(c);
    }
    PQfinish(c);
    return done;
  }

  std::string base_;
  std::string name_;
  bool ok_ = false;
};

}  // namespace tw::store::testing
