// What the two dictionary tables (userdefineword, userdefinestopword) have in common: the
// result numbers of their data operations, the soft delete of one row or of a batch with the
// stored text read back, and the creator / modifier summaries of listed rows.
//
// Stateless; every function leases its own connection from store::Db() and may run on any
// thread between store::Init and store::Close.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/person.h"
#include "store/res_status.h"

namespace tw::dictionary {

using store::ResStatus;

inline constexpr ResStatus kStatusOK = store::kStatusSuccess;            // "success"
inline constexpr ResStatus kStatusOtherEdit = store::kStatusRowChanged;  // "其他用户正在修改数据"
inline constexpr ResStatus kStatusUDWNameExist = 12100;                  // "自定义分词已存在"
inline constexpr ResStatus kStatusUDSWNameExist = 12200;                 // "自定义停用词已存在"
inline constexpr ResStatus kStatusServerError = store::kStatusServerError;  // "服务器内部错误"
inline constexpr ResStatus kStatusNoData = 90904;                        // "没有数据"

// One of the two tables: its name and the column that holds the word's text. Both are fixed
// names written in the program, never input.
struct WordTable {
  const char* table;
  const char* text_column;
};
inline constexpr WordTable kWordTable{"userdefineword", "word"};
inline constexpr WordTable kStopWordTable{"userdefinestopword", "stopword"};

// Which row to soft-delete: its id and the version the client read.
struct RowVersion {
  int32_t id = 0;
  std::string ts;
};

// Soft-deletes the live row `row.id` whose version is still `row.ts` (dr 1, modifier `userid`,
// modify_time and ts now) and reads back the text the row held into *stored. Log lines start
// with `op` ("UserDefineWord.Delete"). Returns 0; 10001 when no live row has that id and
// version (nothing logged); 90902 on a database failure. *stored is set only on 0.
ResStatus SoftDeleteRow(const WordTable& t, std::string_view op, int32_t userid, const RowVersion& row,
                        std::string* stored);

// Soft-deletes every row of `rows` in one transaction, all or nothing, and reads back the texts
// the rows held into *stored (in list order). Log lines start with `op` ("DeleteUDWs"). Returns
// 0; 10001 when one row is no longer live with its version (the whole batch rolled back);
// 90902 on a database failure, the failing commit included (nothing of the batch kept). An
// empty list gives 0. *stored is set only on 0.
ResStatus SoftDeleteRows(const WordTable& t, std::string_view op, int32_t userid,
                         const std::vector<RowVersion>& rows, std::vector<std::string>* stored);

// Fills *p with the summary of user `id` when `id` is above 0 (else leaves it as it is).
// Returns the lookup's status: 0, or the failing one.
ResStatus FillPerson(int32_t id, auth::Person* p);

}  // namespace tw::dictionary
