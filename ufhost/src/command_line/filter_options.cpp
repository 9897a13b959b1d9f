#include "filter_options.h"

#include <algorithm>

#include "standard_input.h"

namespace ufhost {

std::string filterRefusal(const Options& options) {
  const auto fromInput =
      std::count(options.parts.begin(), options.parts.end(), kStandardInputArgument);
  if (fromInput > 0 && options.restore) {
    return "--restore -: a part read from standard input has no backups to put back; name the "
           "part's file";
  }
  if (fromInput > 1) return "- is given twice: standard input holds one part";
  if (fromInput > 0 && options.inPlace) {
    return "--in-place cannot rewrite the part read from standard input, which has no file; "
           "write it to standard output with --save -";
  }
  if (fromInput > 0 && options.each) {
    return "--each cannot take the part from standard input: run it alone (ufhost - --save -), "
           "or check it with --check - or --diff -";
  }
  if (fromInput > 0 && !options.batchFolder.empty()) {
    return "--batch cannot take the part from standard input: its results are named after the "
           "part's file; run it alone: ufhost - --save FOLDER/NAME.exp";
  }
  if (namesStandardInput(options.save) && options.parts.size() > 1) {
    return "--save - writes one part to standard output, and " +
           std::to_string(options.parts.size()) +
           " parts are given; give the part alone, or save the work part with --save FILE";
  }
  // Standard output carries the part, or what the user function prints: never a file's
  // account, and no file is named -.
  for (const auto& [option, value] :
       {std::pair<const char*, const std::string*>{"--listing", &options.listing},
        {"--report", &options.report}}) {
    if (namesStandardInput(*value)) {
      return std::string(option) + " -: only the part goes to standard output (--save -); " +
             "give a FILE, or ./- for a file named -";
    }
  }
  return {};
}

}  // namespace ufhost
