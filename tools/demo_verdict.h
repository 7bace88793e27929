// The demo's verdicts: each section states what it expects and whether it
// got it; at the end one summary of the sections with their verdicts and
// the files the demo wrote, as paths relative to the machine folder.
#pragma once

#include <filesystem>
#include <string>

namespace verdict {

// The least PSNR a played field may have against the source field it shows:
// the codec's loss stays well above it, a wrong or damaged field falls far below.
constexpr double kPsnrFloorDb = 30.0;

// A tone measured within these of what was played counts as that tone.
constexpr double kPitchToleranceHz = 3.0;
constexpr double kLevelToleranceDb = 0.5;

// "min PSNR 40.3 dB": a number as the checks quote it.
std::string Number(double value, int decimals = 1);

// A tone measured against the one played; 'what' names it.
bool CheckTone(const std::string& what, double hz, double dbfs, double expectedHz, double expectedDbfs);

// The section the checks from now on belong to.
void BeginSection(const std::string& name);

// One expectation of the current section, printed on a line of its own:
// "  check: <expected>: ok", or "  CHECK FAILED: <expected>; got <got>".
// Returns 'ok'.
bool Check(bool ok, const std::string& expected, const std::string& got = {});

// A part of the current section this machine's configuration does not
// let the demo show (no DV port without the digital-I/O option, no DVE
// module fitted, no drive to measure): named in the summary under the
// section's verdict, and not a failure. 'what' names the part, 'why' the
// configuration. A part that should have run and could not is a failed
// Check instead.
void Skip(const std::string& what, const std::string& why);

// A closing note: something a reader of the summary should know about what
// a section showed (printed under the verdicts, once).
void Note(const std::string& text);

// A file the demo wrote (listed once, in the order first written); an
// empty path is none.
void Wrote(const std::filesystem::path& file);

// A file the section set out to write: listed when 'written', else a failed
// check of the section that names the file and why. Returns 'written'.
bool WroteOrFailed(bool written, const std::filesystem::path& file, const std::string& why);

// The machine folder the summary's paths are relative to; the run's files
// are those written into its output/ from now on.
void SetMachineFolder(const std::filesystem::path& folder);

// The files of this run, judged in the current section: every file written
// into the machine folder's output/ since SetMachineFolder is in the list
// (one a section wrote without noting it is added, and the check fails),
// and every listed file is there and of the type its name says.
void CheckFilesWritten();

// 'file' as the summary names it: relative to the machine folder when it
// lies in it; "(nothing written)" for an empty path.
std::string Shown(const std::filesystem::path& file);

// Prints the summary; true when no check failed.
bool PrintSummary();

// The sections' results, for a caller that wants them (the summary prints them).
int FailedChecks();
int SkippedParts();

}  // namespace verdict
