#include "renumber_pass.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "afx.h"
#include "expression_cursor.h"
#include "uf.h"
#include "ug_exception.h"
#include "ug_session.h"

namespace tarnwick {
namespace {

using CandidateList = std::vector<UgExpression*>;

constexpr const char* kBanner =
    "\nBrennholt"
    "\nwww.brennholt.example"
    "\n===================================="
    "\n====================================";

// A lower-case p, then somewhere after it a decimal digit or an apostrophe.
bool isCandidateName(const CString& name) {
  if (name.GetLength() == 0 || name[0] != 'p') return false;
  for (int i = 1; i < name.GetLength(); ++i) {
    char c = name[i];
    if ((c >= '0' && c <= '9') || c == '\'') return true;
  }
  return false;
}

CandidateList expressionsOfPart(UgPart* workPart) {
  CandidateList expressions;
  if (!workPart) return expressions;
  ExpressionCursor cursor(*workPart);
  // Made at once: grown as it fills, a large part's list would be copied and its pages
  // cleared again at each step.
  expressions.reserve(cursor.listedAhead());
  for (; cursor.current(); cursor.advance()) expressions.push_back(cursor.current());
  return expressions;
}

// Reads every name once, from the last entry to the first, and keeps the candidates in
// their order. The reads stay in that order and number, and later steps read the names
// again rather than keep these: every read is the host's to answer.
void keepCandidates(CandidateList& candidates) {
  std::vector<bool> keep(candidates.size());
  for (std::size_t i = candidates.size(); i-- > 0;) {
    keep[i] = isCandidateName(CString(candidates[i]->getLHS()));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (keep[i]) candidates[kept++] = candidates[i];
  }
  candidates.resize(kept);
}

void listOnStandardOutput(const CandidateList& candidates) {
  for (UgExpression* candidate : candidates) std::printf("\n%s", candidate->getLHS().c_str());
  std::printf("\n==================");
}

// The entry from `from` on that already holds `target`, or the end. Each comparison reads the
// name afresh: every read is the host's to answer.
CandidateList::iterator holderOf(CandidateList& candidates, std::size_t from,
                                 const CString& target) {
  for (auto entry = candidates.begin() + static_cast<std::ptrdiff_t>(from);
       entry != candidates.end(); ++entry) {
    if (target.CompareNoCase((*entry)->getLHS().c_str()) == 0) return entry;
  }
  return candidates.end();
}

void renameAndReport(UgExpression& expression, const CString& target) {
  try {
    UF_UI_open_listing_window();
    CString line;
    line.Format("\nRenaming %s==%s", expression.getLHS().c_str(), target.GetString());
    UF_UI_write_listing_window(line);
    expression.setLHS(target.GetString());
  } catch (const UgException& refused) {
    refused.processError();
  }
}

void renumber(CandidateList& candidates) {
  // The number due is the candidates handled so far plus the numbers kept by their holders.
  std::int32_t numbersKept = 0;
  for (std::size_t handled = 0; handled < candidates.size();) {
    CString target;
    target.Format("p%d", static_cast<int>(handled) + numbersKept);
    auto holder = holderOf(candidates, handled, target);
    if (holder != candidates.end()) {
      // That expression keeps its name, and the number goes to no other.
      candidates.erase(holder);
      ++numbersKept;
      continue;
    }
    renameAndReport(*candidates[handled], target);
    ++handled;
  }
}

}  // namespace

void renumberExpressions() {
  CandidateList candidates = expressionsOfPart(UgSession::getWorkPart());
  keepCandidates(candidates);
  listOnStandardOutput(candidates);
  UF_UI_open_listing_window();
  UF_UI_write_listing_window(kBanner);
  renumber(candidates);
  UF_MODL_update();
}

}  // namespace tarnwick
