// sim/measure: measurements over many runs of the updater and the documents
// they write. run_commands.h names the commands of a run (the points to
// interrupt), appliance_state.h judges what an appliance holds after a run
// that ended early, markdown.h holds what every table's text shares; the
// interruption table is made of interruptions.h (the runs) and
// interruption_table.h (its rows and document). The power-cut table records
// a complete update's writes on the recording disk (recording_disk/, with
// recording_disk.h and write_log.h), rebuilds the states a cut leaves under
// a model of the disk (cut_states.h, with torn_writes.h, cut_subsets.h and
// cut_fingerprint.h) and examines them (power_cuts.h).
//
// A complete update with boot media, interrupted at each command it starts.
//
// Every tool the run starts is wrapped; the tool of the chosen command sends
// SIGKILL to the updater before it does anything (the stand-ins' control
// "kill_updater_on_call"), as a crash or the out-of-memory killer would end
// it. Then the appliance is read the way its next boot would find it, and the
// same package is run again: once after a restart (a fresh namespace: the
// killed run's mount, semaphore and install count are gone), and, when the
// killed run left a partition mounted, once more on another appliance
// killed at the same command with that mount still in place, as when the
// user retries at once. Where the killed run left its backup folder, the
// package also runs once more after the same kill with an install that
// fails after its backup, to see what its restore brings back (a newer
// package, after a restart that unpacks the staged archive where the kill
// left one, as the staged system's first boot does). Besides a kill
// before each command, a copy onto a boot device partition or into the
// backup folder is also caught half done (the wrapper of cp writes half the
// file, then kills: "kill_updater_in_copy_on_call"), and so is the removal
// of the backup folder that ends a run: the wrapper of rm takes the
// folder's entries away one at a time, in the folder's own order, and
// kills after each of them in turn ("kill_updater_in_removal_on_call").
// That removal also ends a run that rolls back, so a second update, the
// same package with a BIOS image it cannot flash, is killed there too
// (before the removal and after each entry); the same package run again
// then fails again and must restore what runs.
//
//   InterruptionReference reference;
//   if (!run_reference(&reference, &error)) ...
//   for (const CommandBoundary& b : measured_points(reference)) {
//       InterruptionOutcome o = interrupt_at(b);
//       InterruptionRow row = summarize(reference, o);
//   }
//   write interruption_document(reference, rows)
//
// This file runs the interrupted updates; appliance_state.h judges what an
// appliance holds afterwards, interruption_table.h writes the rows and the
// document.
#pragma once
#include "sim/appliance/appliance.h"
#include "sim/measure/appliance_state.h"
#include "sim/measure/run_commands.h"

#include <optional>
#include <string>
#include <vector>

namespace applsim {

// The sample appliance with leftovers of an older system on its boot
// partition ("i211Tools.tgz", "updater", which its list does not name) and
// every tool an update starts
// wrapped (cp, mv, rm, mkdir, grep, sync, sh, xz, mount, umount; cksum is a
// stand-in of its own).
ApplianceProfile interruption_profile();
// A package that rewrites the boot media: no BIOS image, a boot-loader
// script, a small root file system archive.
PackageSpec interruption_package();
// The same package with an AMI BIOS image but without the AMI flash tool:
// its BIOS step fails after the boot partition and the factory loader are
// written, so the run restores the boot partition from the backup folder,
// removes the folder and ends with 21. Run again, it fails the same way.
PackageSpec rolled_back_package();
// The package of the update a point belongs to.
PackageSpec package_of(MeasuredUpdate update);

// The updates the interrupted ones are measured against, each run once to
// its end: the commands it starts (its removal of the backup folder with
// the entries it finds there), the appliance before and after. The
// complete update's images are "old" and "new" for both: the two packages
// carry the same ones.
struct InterruptionReference {
    CompleteUpdate complete;
    CompleteUpdate rolled_back;  // after the rollback: boot partition old, factory loader new
    const CompleteUpdate& of(MeasuredUpdate update) const
    {
        return update == MeasuredUpdate::rolled_back ? rolled_back : complete;
    }
};
bool run_reference(InterruptionReference* reference, std::string* error);
// One of them, for a caller that needs only that one.
bool run_update_reference(MeasuredUpdate update, CompleteUpdate* reference, std::string* error);
// The points in the order of the table: every point of the complete update
// (interruption_points), then the rolled-back update's at its removal of
// the backup folder, before it and after each entry.
std::vector<CommandBoundary> measured_points(const InterruptionReference& reference);

struct InterruptionOutcome {
    CommandBoundary boundary;
    RunSummary killed;  // the run killed at the command
    ApplianceHolding after_kill;
    // The same package again after a restart (for the rolled-back update,
    // the package that fails at its BIOS step again).
    RunSummary rerun;
    ApplianceHolding after_rerun;
    // Again at once, with the killed run's mount still there (only when it left one).
    std::optional<RunSummary> retry;
    std::optional<ApplianceHolding> after_retry;
    // Again after a restart, with a newer package whose install fails after
    // its backup (only where the killed run left its backup folder). Where
    // the kill left the root file system archive staged, the restart is the
    // staged system's first boot: it unpacks the archive, so the package's
    // system is the installed one when the newer package runs.
    std::optional<RunSummary> failing;
    bool failing_after_unpack = false;
    std::optional<ApplianceHolding> before_failing;  // after that restart
    std::optional<ApplianceHolding> after_failing;
};

// Kills the run of the point's update at `boundary` (before its command,
// inside its copy, or inside its removal) on a fresh appliance and runs the
// package again.
InterruptionOutcome interrupt_at(const CommandBoundary& boundary);

// What must hold at every interruption: the run died at the chosen command
// by SIGKILL, the semaphore is free again, every holding could be read.
std::vector<std::string> invariant_violations(const InterruptionOutcome& outcome);

}  // namespace applsim
