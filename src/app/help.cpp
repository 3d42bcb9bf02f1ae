/*
 * Recognises a request for help on the command line and answers it with a usage page held in a
 * constant table. The driver runs checkHelpRequest before it counts the parameters, so a lone H
 * gets the page and not the missing-parameter message. showHelp plays the table in order, one
 * console write per entry, and ends the process.
 */
#include "app/help.h"

#include "app/version.h"
#include "base/abort.h"
#include "base/console_lines.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kestrel {

namespace {

// With unchanged, the setting of an earlier entry stays in force, so the order of the table
// matters: "format" is written in high intensity because the "destination" entry before it turned
// it on.
enum class Intensity { unchanged, on, off };

struct HelpWrite {
  Intensity intensity;
  const char* text;
  bool lineEnd;
};

// Each parameter's name column stands in high intensity and its description
// in normal intensity on one row; no row is longer than 79 characters.
constexpr HelpWrite kHelpPage[] = {
    {Intensity::unchanged, "Sort any size file with specified key(s)           ", false},
    {Intensity::on, "          Kestrel(tm)", true},
    {Intensity::unchanged,
     "                                                       Version " KESTREL_VERSION
     "  10/01/1993",
     true},
    {Intensity::unchanged, "USAGE:  Kestrel  source destination [format [key]]", true},
    {Intensity::unchanged, "", true},
    {Intensity::unchanged, "source       Input data file(s). ", false},
    {Intensity::off, "For multiple files, use wildcards (*/?) and/or", true},
    {Intensity::unchanged,
     "             'file1+file2+file3...file8' format.  Drive and path are optional.", true},
    {Intensity::on, "destination  Output data file.", true},
    {Intensity::unchanged, "format       Format of source file(s).  ", false},
    {Intensity::off, "See Kestrel.DOC for additional formats.", true},
    {Intensity::unchanged,
     "   CRLF         Records ending in CR & LF combo.  Format default = CRLF.", true},
    {Intensity::unchanged, "   FIXED        Fixed length records ending with a CR LF.", true},
    {Intensity::unchanged, "   COMMA        Standard comma delimited files.", true},
    {Intensity::unchanged,
     "   dBASE        dBASE and compatible files. (NOTE: Use only 1 input file)", true},
    {Intensity::on, "key          Key segment: pos[(len)][/D][/R][/I]  ", false},
    {Intensity::off, "Default=1(100).  For multiple", true},
    {Intensity::unchanged,
     "             key segments use: key1+key2+key3...key8   (e.g.'12(4)/D+4(2)/R/I')", true},
    {Intensity::unchanged,
     "   pos          Starting byte of segment. For delimited or dBASE, field number.", true},
    {Intensity::unchanged,
     "   len          Num of bytes in segment. Set to 0 for delimited numeric field.", true},
    {Intensity::unchanged,
     "   /D           Sort key segment in descending order. (Default=Ascending)", true},
    {Intensity::unchanged,
     "   /R           Sort key segment right-to-left. (Default=Left-to-right)", true},
    {Intensity::unchanged,
     "   /I           Sort key segment as case insensitive. (Default=Sensitive)", true},
    {Intensity::on, "", true},
};

// Only a to z change, whatever the locale: 'h' (104) becomes 'H' (72), and other bytes come back
// as they are.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

}  // namespace

bool isHelpRequest(const Parameters& parameters) {
  // The short forms count only when they stand alone, so "H out.txt" still names a source and a
  // destination.
  if (parameters.count() == 1) {
    const std::string& p = parameters.values[0];
    // The exact length keeps a longer word that begins with H, such as "Hosts", from matching.
    if (p.size() == 1 && (upper(p[0]) == 'H' || p[0] == '?')) return true;
    if (p.size() == 2 && p[0] == '/' && upper(p[1]) == 'H') return true;
  }
  // With no parameters this loop finds nothing and the result is false.
  for (const std::string& p : parameters.values) {
    if (p.find("/?") != std::string::npos) return true;
  }
  return false;
}

void checkHelpRequest(const Parameters& parameters) {
  if (isHelpRequest(parameters)) showHelp();
}

void showHelp() {
  platform::consoleClear();
  for (const HelpWrite& write : kHelpPage) {
    if (write.intensity != Intensity::unchanged) {
      platform::consoleSetIntensity(write.intensity == Intensity::on);
    }
    if (write.lineEnd)
      writeLine(write.text);
    else
      writeText(write.text);
  }
  // The last table entry leaves high intensity on, so the attribute is restored before endRun,
  // which does not return.
  platform::consoleRestoreAttribute();
  endRun(0);
}

}  // namespace kestrel
