#include "Expectation.h"

#include <sstream>

#include "Summary.h"

namespace {

std::string Describe (const BootOutcome &O)
{
  if (!O.run) {
    return "no update run";
  }
  if (O.unfinished) {
    return "an unfinished run";
  }
  if (!O.powerRefusal.empty ()) {
    return "refused by the power check (" + O.powerRefusal + ")";
  }
  if (O.status == 0) {
    return "complete";
  }
  std::string Text = "failed";
  if (O.screen.size () >= 3) {
    Text += " (" + O.screen[1] + ")";
  }
  return Text;
}

// The two digits of the code line, as the result screen shows them: only
// error statuses of the table have one.
std::optional<unsigned> CodeOf (const BootOutcome &O)
{
  // The prefix is 16 characters long, so "EFI ERROR CODE: 02" leaves "02", read as decimal 2.
  if (O.screen.size () >= 3 && O.screen[1].rfind ("EFI ERROR CODE: ", 0) == 0) {
    return static_cast<unsigned>(std::stoul (O.screen[1].substr (16)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Expectation>> ParseExpectations (const std::string &Text, std::string &Error)
{
  std::vector<Expectation> List;
  std::stringstream In (Text);
  std::string Word;
  while (std::getline (In, Word, ',')) {
    Expectation E;
    if (Word == "complete" || Word == "failed" || Word == "unfinished" || Word == "none" || Word == "any"
        || Word == "power-refused") {
      E.kind = Word;
    } else if (!Word.empty () && Word.size () <= 2 && Word.find_first_not_of ("0123456789") == std::string::npos) {
      E.kind = "code";
      E.code = static_cast<unsigned>(std::stoul (Word));
    } else {
      Error = "--expect: \"" + Word + "\" is not complete, failed, a code number, unfinished, power-refused, none or any";
      return std::nullopt;
    }
    List.push_back (E);
  }
  if (List.empty ()) {
    Error = "--expect: nothing expected";
    return std::nullopt;
  }
  return List;
}

std::vector<std::string> CheckExpectations (const std::vector<Expectation> &Expected, const nlohmann::json &Report)
{
  std::vector<std::string> Misses;
  const nlohmann::json &Boots = Report["boots"];
  if (Expected.size () > Boots.size ()) {
    Misses.push_back ("expected " + std::to_string (Expected.size ()) + " boot(s), the scenario ran " + std::to_string (Boots.size ()));
  }
  for (size_t I = 0; I < Expected.size () && I < Boots.size (); I++) {
    const Expectation &E = Expected[I];
    const BootOutcome O = OutcomeOf (Boots[I]);
    const bool Finished = O.run && !O.unfinished;
    bool Met = false;
    if (E.kind == "any") {
      Met = true;
    } else if (E.kind == "none") {
      Met = !O.run;
    } else if (E.kind == "power-refused") {
      Met = Finished && !O.powerRefusal.empty ();
    } else if (E.kind == "unfinished") {
      Met = O.run && O.unfinished;
    } else if (E.kind == "complete") {
      Met = Finished && O.status == 0;
    } else if (E.kind == "failed") {
      Met = Finished && O.status != 0;
    } else {
      Met = Finished && O.status != 0 && CodeOf (O) == E.code;
    }
    if (!Met) {
      const std::string Wanted = E.kind == "code" ? "failed with code " + std::to_string (E.code) : E.kind;
      Misses.push_back ("boot " + std::to_string (I) + ": expected " + Wanted + ", got " + Describe (O));
    }
  }
  return Misses;
}
