/*
 * Carries a part run's outcome between processes as text and renders the batch's account of its
 * parts. encodeOutcome writes fields framed by their lengths, and decodeOutcome reads them back
 * until one does not fit its frame. The rows built from such outcomes feed the tally, the CSV
 * summary and the HTML index, which share the helpers for state names and counts. WholeRunReviews
 * joins the parts' reviews by index, whatever order they arrive in. PacedRewrite runs changes and
 * writes under one mutex, shared by its callers and its own thread, to space out repeated writes.
 */
#include "batch_account.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "change_review.h"

namespace ufhost {
namespace {

// Each field is its key, a blank, its length, a line end and its bytes, then a line end: any
// byte may stand in a value.
void addField(std::string& text, std::string_view key, std::string_view value) {
  text.append(key).append(" ").append(std::to_string(value.size())).append("\n");
  std::size_t start = text.size();
  text.append(value).append("\n");
  // Only the value is searched, and one byte replaces one byte, so the length written above stays
  // right.
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '\0', '?');
}

std::string countsText(const PartCounts& counts) {
  return std::to_string(counts.renamed) + " " + std::to_string(counts.unchanged) + " " +
         std::to_string(counts.refused) + " " + std::to_string(counts.modelUpdates);
}

std::optional<PartCounts> countsFrom(const std::string& text) {
  PartCounts counts;
  unsigned long long values[4];
  int read = 0;
  // %n stores how many characters were read and is not counted in the result, hence 4. Comparing
  // it with the size refuses trailing text: `1 2 3 4x` reads 7 of 8 characters and gives no
  // counts.
  if (std::sscanf(text.c_str(), "%llu %llu %llu %llu%n", &values[0], &values[1], &values[2],
                  &values[3], &read) != 4 ||
      static_cast<std::size_t>(read) != text.size()) {
    return std::nullopt;
  }
  counts.renamed = values[0];
  counts.unchanged = values[1];
  counts.refused = values[2];
  counts.modelUpdates = values[3];
  return counts;
}

}  // namespace

std::string encodeOutcome(const PartOutcome& outcome, std::size_t most) {
  std::string text;
  // The line gets at most half the room, 2048 bytes of 4096, so that a long one leaves space for
  // the counts and files.
  addField(text, "line", outcome.line.substr(0, most / 2));
  if (outcome.counts) addField(text, "counts", countsText(*outcome.counts));
  for (const std::string& file : outcome.written) {
    std::string field;
    addField(field, "wrote", file);
    // The field is built apart so that a file's name goes in whole or not at all. The first that
    // does not fit ends the list, even if a shorter one follows.
    if (text.size() + field.size() > most) break;
    text += field;
  }
  constexpr std::size_t kFieldFrame = 32;  // key, length and line ends
  if (!outcome.detail.empty() && text.size() + kFieldFrame < most) {
    // The detail comes last and takes what is left. With 4096 bytes allowed and 100 used, up to
    // 3964 bytes of it are kept, and the 32 set aside cover its frame.
    addField(text, "detail", outcome.detail.substr(0, most - text.size() - kFieldFrame));
  }
  return text;
}

PartOutcome decodeOutcome(std::string_view text) {
  PartOutcome outcome;
  while (!text.empty()) {
    std::size_t blank = text.find(' ');
    std::size_t end = text.find('\n');
    // Without a whole `key length` line there is no telling where the next field starts, so
    // reading stops and the fields already read are kept.
    if (blank == std::string_view::npos || end == std::string_view::npos || blank > end) break;
    std::string key(text.substr(0, blank));
    std::string length(text.substr(blank + 1, end - blank - 1));
    char* past = nullptr;
    unsigned long long size = std::strtoull(length.c_str(), &past, 10);
    std::size_t remaining = text.size() - end - 1;  // the value and its line end
    if (length.empty() || *past != '\0' || size >= remaining || text[end + 1 + size] != '\n') {
      break;
    }
    std::string value(text.substr(end + 1, size));
    text.remove_prefix(end + 1 + size + 1);
    // An unknown key is passed over without ending the loop. `wrote` may repeat and adds a file
    // each time; for the other keys the last one counts.
    if (key == "line") outcome.line = value;
    if (key == "detail") outcome.detail = value;
    if (key == "counts") outcome.counts = countsFrom(value);
    if (key == "wrote") outcome.written.push_back(value);
  }
  return outcome;
}

namespace {

// These words are shown to users in the summary and the index, and `failed` and `interrupted` are
// also the class names that kIndexStyle colours, so changing them here means changing them there.
const char* stateName(PartState state) {
  switch (state) {
    case PartState::waiting:
      return "waiting";
    case PartState::running:
      return "running";
    case PartState::renumbered:
      return "renumbered";
    case PartState::withoutPass:
      return "no pass ran";
    case PartState::failed:
      return "failed";
    case PartState::interrupted:
      return "interrupted";
    case PartState::notRun:
      return "not run";
  }
  return "";
}

std::string countOf(std::size_t n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

std::string listOf(const std::vector<std::string>& parts) {
  std::string list;
  for (const std::string& part : parts) list += (list.empty() ? "" : ", ") + part;
  return list;
}

// The four counts as fields or cells, each empty when the pass did not run.
std::vector<std::string> countCells(const PartRow& row) {
  // Four empty cells rather than none keep the columns after them in place.
  if (!row.outcome.counts) return {"", "", "", ""};
  const PartCounts& counts = *row.outcome.counts;
  return {std::to_string(counts.renamed), std::to_string(counts.unchanged),
          std::to_string(counts.refused), std::to_string(counts.modelUpdates)};
}

std::string statusText(const PartRow& row) {
  // A negative status means the run has not ended, which shows as an empty field and not as -1.
  return row.status < 0 ? std::string() : std::to_string(row.status);
}

// Keeps a name whole in a link: every byte but the unreserved ones percent-encoded.
std::string hrefOf(std::string_view path) {
  std::string href;
  // Read as unsigned, so that a byte from 0x80 up formats as two hex digits and fits `encoded`
  // with its percent sign and NUL. A blank becomes %20, and a slash becomes %2F, so it does not
  // separate folders in the link.
  for (unsigned char c : path) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      href += static_cast<char>(c);
    } else {
      char encoded[4];
      std::snprintf(encoded, sizeof encoded, "%%%02X", c);
      href += encoded;
    }
  }
  return href;
}

// The index's own rules, after those every page shares.
constexpr std::string_view kIndexStyle = R"(td.count { text-align: right; }
td.failed, td.interrupted { color: #8a1c12; font-weight: bold; }
)";

}  // namespace

std::string tallyOf(const std::vector<PartRow>& rows) {
  std::size_t renumbered = 0;
  std::size_t failed = 0;
  std::size_t running = 0;
  std::size_t waiting = 0;
  std::vector<std::string> withoutPass;
  std::vector<std::string> interrupted;
  std::vector<std::string> notRun;
  for (const PartRow& row : rows) {
    switch (row.state) {
      case PartState::renumbered:
        ++renumbered;
        break;
      case PartState::withoutPass:
        withoutPass.push_back(row.part);
        break;
      case PartState::failed:
        ++failed;
        break;
      case PartState::running:
        ++running;
        break;
      case PartState::waiting:
        ++waiting;
        break;
      case PartState::interrupted:
        interrupted.push_back(row.part);
        break;
      case PartState::notRun:
        notRun.push_back(row.part);
        break;
    }
  }
  // The total, the renumbered and the failed are shown even at 0, the other states only when
  // present. Three parts, two renumbered and x.exp without a pass, give `3 parts, 2 renumbered, 1
  // not renumbered, no pass ran (x.exp), 0 failed`.
  std::string tally =
      countOf(rows.size(), "part") + ", " + std::to_string(renumbered) + " renumbered, ";
  if (!withoutPass.empty()) {
    tally += std::to_string(withoutPass.size()) + " not renumbered, no pass ran (" +
             listOf(withoutPass) + "), ";
  }
  tally += std::to_string(failed) + " failed";
  if (!interrupted.empty()) {
    tally +=
        ", " + std::to_string(interrupted.size()) + " interrupted (" + listOf(interrupted) + ")";
  }
  if (!notRun.empty()) {
    tally += ", " + std::to_string(notRun.size()) + " not run (" + listOf(notRun) + ")";
  }
  if (running > 0) tally += ", " + std::to_string(running) + " running";
  if (waiting > 0) tally += ", " + std::to_string(waiting) + " waiting";
  return tally;
}

std::string renderBatchSummary(const std::vector<PartRow>& rows) {
  std::string csv =
      csvHeader("part,status,exit status,renamed,unchanged,refused,model updates,outputs,message");
  for (const PartRow& row : rows) {
    std::string outputs;
    for (const std::string& file : row.outcome.written) {
      outputs += (outputs.empty() ? "" : "; ") + file;
    }
    // The fields follow the header's nine columns: these three, four counts, the outputs and the
    // message. A column added to one must be added to the other at the same place.
    std::vector<std::string> fields = {row.part, stateName(row.state), statusText(row)};
    for (std::string& cell : countCells(row)) fields.push_back(std::move(cell));
    fields.push_back(outputs);
    fields.push_back(row.outcome.line);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      csv += (i ? "," : "") + csvField(fields[i]);
    }
    csv += "\r\n";
  }
  return csv;
}

// Title, part names and messages are escaped here, so callers pass them plain; `after` goes in as
// it is and must already be valid HTML.
std::string renderBatchIndex(const std::vector<PartRow>& rows, std::string_view plainTitle,
                             std::string_view after) {
  std::string title = htmlEscape(plainTitle);
  std::string html =
      htmlPageStart(title, kIndexStyle) + "<p id=\"summary\">" + htmlEscape(tallyOf(rows)) +
      "</p>\n<table id=\"parts\">\n<thead><tr><th>Part</th>"
      "<th>Status</th><th>Renamed</th><th>Unchanged</th><th>Refused</th><th>Model updates</th>"
      "<th>Message</th><th>Account</th></tr></thead>\n<tbody>\n";
  for (const PartRow& row : rows) {
    std::string part = "<code>" + htmlEscape(row.part) + "</code>";
    if (!row.page.empty())
      part = "<a href=\"" + htmlEscape(hrefOf(row.page)) + "\">" + part + "</a>";
    const char* state = stateName(row.state);
    // A blank in a class attribute separates two classes, so `not run` is written `not-run` there.
    // The exit status is added only above 0, as in `failed (status 5)`.
    html += "<tr><td>" + part + "</td><td class=\"" +
            std::string(row.state == PartState::notRun ? "not-run" : state) + "\">" + state +
            (row.status > 0 ? " (status " + statusText(row) + ")" : "") + "</td>";
    for (const std::string& cell : countCells(row)) html += "<td class=\"count\">" + cell + "</td>";
    html += "<td>" + htmlEscape(row.outcome.line) + "</td><td>";
    if (!row.log.empty()) {
      html += "<a href=\"" + htmlEscape(hrefOf(row.log)) + "\"><code>" + htmlEscape(row.log) +
              "</code></a>";
    }
    html += "</td></tr>\n";
  }
  return html + "</tbody>\n</table>\n" + std::string(after) + "</body>\n</html>\n";
}

// Copies the CSV byte by byte, dropping the first record and putting the part's field before each
// later one. A CSV with nothing but its header gives an empty string.
std::string recordsWithPart(std::string_view csv, std::string_view part) {
  std::string records;
  std::string lead = csvField(part) + ",";
  bool quoted = false;
  bool header = true;
  bool atStart = true;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    char c = csv[i];
    // The lead waits for a record's first byte, so the line end that closes the file does not
    // start an empty record.
    if (atStart && !header) records += lead;
    atStart = false;
    // A doubled quote inside a field flips this twice and changes nothing, so a line end within
    // quotes is not taken for the end of a record.
    if (c == '"') quoted = !quoted;
    bool recordEnds = !quoted && c == '\n';
    if (!header) records += c;
    if (recordEnds) {
      header = false;
      atStart = true;
    }
  }
  // A last record without a line end gets one, or the next part's first record would run on from
  // it.
  if (!atStart && !header) records += "\r\n";
  return records;
}

// One header serves the whole batch; a part whose review was never taken adds nothing.
std::string WholeRunReviews::csv() const {
  std::string csv = csvHeader("part," + std::string(kReviewColumns));
  for (const std::string& records : records_) csv += records;
  return csv;
}

std::string WholeRunReviews::diff() const {
  std::string patch;
  for (const std::string& part : diffs_) patch += part;
  return patch;
}

// The thread starts as soon as writer_ is built and uses the mutex and the flags at once, so
// writer_ must stay the last member declared.
PacedRewrite::PacedRewrite(std::chrono::steady_clock::duration interval, double bytesPerSecond,
                           std::function<std::size_t()> write)
    : interval_(interval),
      bytesPerSecond_(bytesPerSecond),
      write_(std::move(write)),
      writer_([this] { writeDueChanges(); }) {}

PacedRewrite::~PacedRewrite() { stop(); }

// Both `change` and the write run with the mutex held, so neither may call change or stop on this
// object: the mutex is not recursive. The first change is written at once, since no next time is
// set yet.
void PacedRewrite::change(const std::function<void()>& change, bool now) {
  std::lock_guard<std::mutex> lock(mutex_);
  change();
  pending_ = true;
  if (now || !nextWrite_ || std::chrono::steady_clock::now() >= *nextWrite_) {
    writeNow();
  } else {
    // Wakes the thread if it is idle, so that it starts waiting for the time due.
    wake_.notify_all();
  }
}

void PacedRewrite::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that the thread cannot test the flag, miss the notification and then
    // sleep on.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joins only once, so the destructor may follow an explicit stop. A later change can still be
  // written, but only by its caller's thread.
  if (writer_.joinable()) writer_.join();
}

void PacedRewrite::writeDueChanges() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      continue;
    }
    // A change waits only after a write, which set the time of the next.
    auto due = *nextWrite_;
    // Tested afresh on each turn, because the mutex is free during the waits: a caller may
    // meanwhile have written the change itself and moved the time of the next write.
    if (std::chrono::steady_clock::now() >= due) {
      writeNow();
    } else {
      // Only stopping cuts this wait short. Changes that arrive during it are gathered into the
      // one write that follows.
      wake_.wait_until(lock, due, [this] { return stopping_; });
    }
  }
}

void PacedRewrite::writeNow() {
  pending_ = false;
  auto began = std::chrono::steady_clock::now();
  std::size_t bytes = write_();
  auto forTheBytes = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
  // Counted from the start of the write, and the longer wait wins: 5,000,000 bytes at 1,000,000 a
  // second put the next write 5 seconds after this one began, even with an interval of 1 second.
  nextWrite_ = began + std::max(interval_, forTheBytes);
}

}  // namespace ufhost
