#include "platform/command_line_win.h"

#include <cwctype>

#include "platform/win_util_win.h"

namespace tessaline::win {
namespace {

// Appends `count` backslashes.
void append_backslashes(std::wstring& line, std::size_t count) { line.append(count, L'\\'); }

// Characters a batch argument may hold without quotes: anything else in ASCII means something
// to the interpreter (operators, separators such as ',' ';' '=', variables, escapes).
bool batch_safe(wchar_t c) {
  if (c >= 0x80) return !std::iswcntrl(c);
  if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
  return std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos;
}

Status append_batch_argument(std::wstring& line, std::wstring_view arg) {
  if (arg.find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring_view::npos) {
    return make_error("a batch file cannot be given an argument with a line break");
  }
  // A trailing backslash is quoted too, so that a script that quotes its argument itself
  // ("%~1") does not end up with \" at the end.
  bool quote = arg.empty() || arg.back() == L'\\';
  for (wchar_t c : arg) quote = quote || !batch_safe(c);
  if (quote) line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      line += c;
      continue;
    }
    if (c == L'"') {
      // The program the batch file starts must see \\" as a backslash and a quote, and the
      // interpreter must see "" as a quote that neither ends nor starts a quoted part.
      append_backslashes(line, backslashes);
      line += L"\"\"";
    } else if (c == L'%') {
      // %cd:~,% is an empty substring of a variable that always exists, so the interpreter
      // expands it to nothing; standing between '%' and a name, it keeps %NAME% from being
      // taken as a variable.
      line += L"%%cd:~,%";
    } else {
      line += c;
    }
    backslashes = 0;
  }
  if (quote) {
    append_backslashes(line, backslashes);
    line += L'"';
  }
  return {};
}

}  // namespace

void append_program_argument(std::wstring& line, std::wstring_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
  if (!quote) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      // Backslashes are literal unless a quote follows: then 2n+1 of them give n and the quote.
      if (c == L'"') append_backslashes(line, backslashes + 1);
      backslashes = 0;
    }
    line += c;
  }
  // Before the closing quote, 2n backslashes give n.
  append_backslashes(line, backslashes);
  line += L'"';
}

std::wstring program_command_line(std::wstring_view program, const std::vector<std::string>& args) {
  // The program name is parsed by simpler rules (up to the next quote), and a path cannot hold
  // a quote.
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const std::string& arg : args) {
    line += L' ';
    append_program_argument(line, to_wide(arg));
  }
  return line;
}

Result<std::wstring> batch_command_line(std::wstring_view script,
                                        const std::vector<std::string>& args) {
  if (script.find_first_of(L"\"%^") != std::wstring_view::npos) {
    return make_error("a batch file whose path holds \", % or ^ cannot be run safely");
  }
  // /d: no AutoRun commands from the registry; /e:ON: command extensions, which %cd:~,% needs;
  // /v:OFF: no delayed expansion, so '!' is an ordinary character; /s /c: run what follows,
  // taking off only its outer pair of quotes.
  std::wstring line = L"cmd.exe /d /e:ON /v:OFF /s /c \"\"";
  line += script;
  line += L'"';
  for (const std::string& arg : args) {
    line += L' ';
    if (Status appended = append_batch_argument(line, to_wide(arg)); !appended) {
      return appended.take_error();
    }
  }
  line += L'"';
  return line;
}

bool is_batch_file(const std::filesystem::path& path) {
  std::wstring extension = path.extension().native();
  for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  return extension == L".cmd" || extension == L".bat";
}

std::vector<std::wstring> split_path_list(std::wstring_view list) {
  std::vector<std::wstring> entries;
  std::wstring current;
  bool quoted = false;
  for (wchar_t c : list) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

}  // namespace tessaline::win
