#pragma once

// Command lines for CreateProcessW. Windows hands a child one string, which the child splits
// into arguments by itself: programs by the rules of CommandLineToArgvW (and the C runtime), a
// batch file by the command interpreter's own, very different rules. Only *_win.cpp files
// include this header.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaline::win {

// The command line for a program: its path in quotes, then each argument quoted as
// CommandLineToArgvW needs it to come back unchanged.
std::wstring program_command_line(std::wstring_view program, const std::vector<std::string>& args);

// One argument quoted for CommandLineToArgvW (appended to `line`).
void append_program_argument(std::wstring& line, std::wstring_view arg);

// The command line that runs a batch file through the command interpreter,
// `cmd.exe /d /e:ON /v:OFF /s /c ""<script>" <args>"`, with every argument quoted so that the
// interpreter takes nothing in it as an operator (& | < > ^ ( )), a variable (%NAME%) or the
// end of a quoted part, and the batch file gets it back as one argument (%1, %*) that a
// program it starts with %* parses back unchanged. Refuses (with an error text) an argument
// holding a line break or NUL, which the interpreter cannot pass on at all, and a script path
// with a character it would interpret (", %, ^).
Result<std::wstring> batch_command_line(std::wstring_view script,
                                        const std::vector<std::string>& args);

// True for a .cmd or .bat file (compared without regard to case).
bool is_batch_file(const std::filesystem::path& path);

// A PATH-style list split by the Windows rules: entries separated by semicolons, double quotes
// group characters (a quoted ';' does not split) and are removed; empty entries are dropped.
std::vector<std::wstring> split_path_list(std::wstring_view list);

}  // namespace tessaline::win
