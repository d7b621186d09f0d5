// A section given as a source of an answer, with its neighbours, for the reader who wants to
// check the answer: what /chat/source answers. Question answering reaches it through the
// SectionSource interface (main.cpp hands it a StoredSectionSource; a test a fake).
//
// Thread safety: StoredSectionSource holds only the pool and is safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tw::store { class Pool; }

namespace tw::knowledge {

struct SourceSection {
  int32_t SerialNumber = 0;
  std::string SectionTxt;

  static constexpr std::string_view kRecordName = "SourceSection";
  template <class V>
  static void Fields(V& v) {
    v("serialnumber", &SourceSection::SerialNumber);
    v("sectiontxt", &SourceSection::SectionTxt);
  }
};

// A section of a live document with its previous and next section (when they exist), in
// serial-number order.
struct SourceSections {
  int32_t HID = 0;
  std::string Name;  // the document's name
  std::vector<SourceSection> Sections;

  static constexpr std::string_view kRecordName = "SourceSections";
  template <class V>
  static void Fields(V& v) {
    v("hid", &SourceSections::HID);
    v("name", &SourceSections::Name);
    v("sections", &SourceSections::Sections);
  }
};

class SectionSource {
 public:
  virtual ~SectionSource() = default;
  // Section `serial` of the live document `hid` with its neighbours. Refused(StatusResNoData)
  // when there is no such document or section; a fault is logged here. On failure *out is empty.
  virtual Status Neighbourhood(int32_t hid, int32_t serial, SourceSections* out) const = 0;
};

// The sections as stored in knowledge_h / knowledge_b. The pool must outlive it.
class StoredSectionSource final : public SectionSource {
 public:
  explicit StoredSectionSource(store::Pool& db) : db_(db) {}
  Status Neighbourhood(int32_t hid, int32_t serial, SourceSections* out) const override;

 private:
  store::Pool& db_;
};

}  // namespace tw::knowledge
