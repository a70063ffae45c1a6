// Stands in for the Windows installer in the tests: writes its arguments, one a line, to a file
// named like itself with ".record" added, and ends.

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  std::ofstream record(std::string(argv[0]) + ".record", std::ios::binary);
  for (int i = 1; i < argc; ++i) record << argv[i] << '\n';
  return record ? 0 : 1;
}
