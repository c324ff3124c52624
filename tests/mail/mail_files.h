#pragma once
// Writing and reading whole files in the mail tests: the shared helpers, under the names
// the mail tests use.
#include "support/files.h"

namespace lumetra::testing {

using lumetra::test::readFile;
using lumetra::test::writeFile;

}  // namespace lumetra::testing
