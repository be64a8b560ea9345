// Failure table of the progress and message files: a record or a sentence
// that cannot be written is lost, and the run goes on.
#include "tests/faults/matrix.h"

using namespace applsim;

namespace faults {
namespace {

// Builds the rows afresh on each call; no lambda captures anything, so each row's setup and check
// stand alone.
std::vector<Row> rows()
{
    // The first two rows still expect code 0 and the completion line with a blocked progress file;
    // only the message row fails, with code 20 at stage 'A'.
    return table(
        3, "progress files", noflash_setup,
        {
            {"progress file cannot be opened or created", "/tmp/update.progress is a directory",
             [](Setup& s) { s.file("/tmp/update.progress/.keep", ""); },
             {.code = 0,
              .record = "none",
              .logged = {"==== Finish updater post-action ====", "Congratulations!! The update has been completed!!"}}},
            {"another process holds the progress file's lock beyond the retries",
             "a companion holds an exclusive flock on /tmp/update.progress for the whole run",
             [](Setup& s) { s.companion(hold_file_lock("/tmp/update.progress")); },
             {.code = 0,
              .record = "none",
              .logged = {"Congratulations!! The update has been completed!!"},
              .also =
                  [](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
                      // An empty optional compares unequal to any string, so a missing progress
                      // file and one with content both count as findings; only an existing, empty
                      // file passes.
                      if (r.progress != std::string()) {
                          // value_or names the missing-file case in the finding.
                          findings.push_back("a record got past the lock: " + r.progress.value_or("(no file)"));
                      }
                  }}},
            {"message record cannot be set", "/tmp/update.message is a directory; running system 4.3",
             [](Setup& s) {
                 // Running version 4.3 shows up below as the expected line "orgVXMVersion=403".
                 running_version(s, "4", "3");
                 // Creating a file inside makes /tmp/update.message a directory, so the message
                 // record cannot be written there.
                 s.file("/tmp/update.message/.keep", "");
             },
             {.code = 20,
              .stage = 'A',
              .logged = {"orgVXMVersion=403", "fail to analyze, error = 20, *"},
              .backup_left = true}},
        });
}

}  // namespace

FAULT_TABLE(ProgressFilesFaults, rows);

}  // namespace faults
