// genpart: writes a synthetic part file for trying ufhost and the user function on large parts.
#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "part_generator.h"
#include "staged_file.h"

namespace {

// Returns the exit status: 0 when the files are written or help was asked for, 2 for arguments
// that do not parse or do not fit together, 5 when output fails. Other exceptions pass through to
// main, which turns them into 1.
int run(int argc, char** argv) {
  CLI::App app{
      "Writes a part file (.exp) of generated expressions, some of them named like p\n"
      "and a number so that the user function renumbers them. Example:\n"
      "  genpart big.exp --expressions 100000 --candidates 10000 --layout some-refused \\\n"
      "      --refused-names big.refused\n"
      "  build/bin/ufhost big.exp $(sed 's/^/--refuse /' big.refused) --save out.exp",
      "genpart"};
  std::string output;
  std::size_t expressions = 0;
  // Empty when the option is absent, so that an explicit 0, a part without candidates, is kept
  // apart from the default.
  std::optional<std::size_t> candidates;
  std::string layout = "renamed";
  std::uint32_t seed = 1;
  std::string refusedNames;
  std::string shape = "chain";
  app.add_option("output", output, "Part file to write")->required()->type_name("PART.exp");
  app.add_option("--expressions", expressions, "Number of expressions in the part")
      ->required()
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--candidates", candidates,
                 "How many of them are renumbering candidates (default: a tenth)")
      ->type_name("K");
  app.add_option("--layout", layout,
                 "renamed: every candidate gets a new name;\n"
                 "half-in-place: about half already hold their number at their place;\n"
                 "some-refused: as renamed, and every 20th candidate is to be refused")
      ->check(CLI::IsMember({"renamed", "half-in-place", "some-refused"}))
      ->capture_default_str();
  app.add_option("--shape", shape,
                 "chain: each expression refers to the one before it and to the one at half\n"
                 "its index;\n"
                 "realistic: references to earlier names drawn at random and to candidates,\n"
                 "units, strings, comments and blank lines")
      ->check(CLI::IsMember({"chain", "realistic"}))
      ->capture_default_str();
  // The same seed also drives the realistic shape's choice of earlier names.
  app.add_option("--seed", seed, "Seed for which candidates are in place")->capture_default_str();
  app.add_option("--refused-names", refusedNames,
                 "Write the names of the candidates to refuse to FILE, one a line, for\n"
                 "ufhost's --refuse")
      ->type_name("FILE");
  // Help arrives as an exception derived from ParseError, so its handler must stand first; after
  // the general one, asking for help would end as an error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::cerr << "genpart: " << error.what() << "\nRun 'genpart --help' for usage.\n";
    return 2;
  }

  bench::PartSpec wanted;
  wanted.expressions = expressions;
  // Integer division: 100000 expressions give 10000 candidates, fewer than 10 give none.
  wanted.candidates = candidates.value_or(expressions / 10);
  // The option's IsMember check lets through just the names layoutNamed knows, so the optional
  // holds a value. A name added to that check alone would make this dereference an empty optional;
  // the same goes for the shape below.
  wanted.layout = *bench::layoutNamed(layout);
  wanted.seed = seed;
  wanted.shape = *bench::shapeNamed(shape);
  try {
    bench::GeneratedPart part = bench::generatePart(wanted);
    std::vector<ufhost::OutputFile> outputs = {{output, std::move(part.text)}};
    // The list is written whenever a file for it was named, and is empty for layouts without
    // refusals or with fewer than 20 candidates.
    if (!refusedNames.empty()) {
      std::string lines;
      for (const std::string& name : part.refused) lines += name + "\n";
      outputs.push_back({refusedNames, std::move(lines)});
    }
    ufhost::writeOutputFiles(outputs);
  } catch (const std::invalid_argument& error) {
    // generatePart throws this when candidates outnumber expressions, hence the option named in
    // the message.
    std::cerr << "genpart: --candidates: " << error.what() << "\n";
    return 2;
  } catch (const ufhost::OutputError& error) {
    std::cerr << "genpart: " << error.what() << "\n";
    return 5;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "genpart: internal error: " << error.what() << "\n";
    return 1;
  }
}
