// The boot media stage of a run, as the run sequence sees it: how it ended,
// and the rollback of the boot partition that a later failure asks for.
#pragma once

struct BootMediaOutcome {
    enum class Kind {
        Completed,             // the boot media carry the new images
        FailedWithRollback,    // failed after rewriting: restore from the backup
        FailedWithoutRollback  // failed before anything needs restoring
    };
    Kind kind;
    int code;    // the run's failure code (0 when completed)
    char stage;  // the progress stage the run ends in
};

// Runs the boot media stage in the package directory.
BootMediaOutcome UPDTBootMediaUpdate();

// The rollback steps over the working table the stage used.
// Opens (locks and mounts) the boot partition: 0 on success.
int UPDTBootRollbackOpen();
// Restores the boot images from their backup: 0 when all were restored.
int UPDTBootRollbackRestore();
// Unmounts and unlocks the boot partition.
void UPDTBootRollbackClose();
