// sim/appliance: the simulated appliance itself and one run inside it: its
// description (appliance_profile.h), the namespaces and processes of a run
// (appliance_namespace.h, appliance_run.h), its mounts, loop devices and
// file-system images, the scratch area on the host and the sweep of crashed
// runs, what a run reports (run_report.h, syslog_capture.h, the progress
// record), how the stand-ins inside it are driven (standin_control.h), the
// one system-call supervisor of a run (syscall_supervisor.h: a test's fault
// rules, the progress trace and the older kernels' answers to the shipped
// programs, older_kernel.h, are all rules of it) and the sanitizer reports
// of its programs.
//
// A simulated appliance on the development machine: a root directory in a
// scratch area that becomes the program's "/" through chroot, inside private
// mount, IPC and PID namespaces made fresh for every run. Its files, images
// and stand-in records stay on disk between runs, so a scenario can run the
// updater, read what it left, change something and run again.
//
//   std::string error;
//   auto appliance = Appliance::create(sample_profile(), &error);
//   write_package(appliance->host_path("/volume1/upd@te"), PackageSpec{}, &error);
//   RunResult r = appliance->run(updater_request());
//   EXPECT_TRUE(r.exited(0)) << r.describe();
//   EXPECT_EQ(appliance->boot_file("/zImage"), ...);
#pragma once
#include "sim/appliance/appliance_profile.h"
#include "sim/appliance/appliance_run.h"
#include "sim/appliance/fs_image.h"
#include "sim/appliance/scratch_area.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace applsim {

// The programs of the build tree that go into every appliance. The updater
// and get_key_value under test can come from elsewhere, another build of
// them (the 32-bit one, the sanitizer one): APPLSIM_UPDATER and
// APPLSIM_GET_KEY_VALUE name them, and APPLSIM_PROBE the probe built with
// them. The shipped programs never read the environment; the simulator may.
std::string updater_binary();
std::string get_key_value_binary();
std::string companion_binary();
std::string probe_binary();
std::string i386_launcher_binary();
// The updater under test is a 32-bit x86 program: it runs as on an older
// appliance with a 32-bit kernel (uname's machine reads "i686").
bool updater_is_32bit();
// The updater under test is dynamically linked (the sanitizer build): it
// needs this machine's loader and libraries, which the appliance's /usr has.
bool updater_is_dynamic();

struct RunPlan;

class Appliance {
public:
    // Builds the scratch area, the root tree and the partition images. Volume
    // images are made from their directories when the appliance is sealed
    // (by the first run, or seal()).
    static std::unique_ptr<Appliance> create(const ApplianceProfile& profile, std::string* error);
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    const ApplianceProfile& profile() const { return profile_; }
    const std::string& scratch_dir() const { return scratch_.path(); }
    const std::string& root() const { return root_; }
    // Keep the scratch area after this object is gone (the next sweep removes it).
    void keep_scratch(bool on) { scratch_.keep(on); }

    // Where an appliance path can be written on the host: under the root,
    // in the /usr overlay's upper layer, or in an image volume's directory
    // before sealing. Empty for /dev, /proc and sealed image volumes.
    std::string host_path(const std::string& path) const;
    // Writes a file into the appliance. Files for a sealed image volume are
    // copied in at the start of the next run.
    bool write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
    bool install_tree(const std::string& host_source, const std::string& path);

    // Reads a file back from wherever it lives (root, /usr overlay, volume
    // image). nullopt when it does not exist.
    std::optional<std::string> read_file(const std::string& path) const;
    bool exists(const std::string& path) const;

    bool seal(std::string* error);
    bool sealed() const { return sealed_; }

    // The boot (/dev/vexaboot2) and factory (/dev/vexaboot1) partitions and the
    // disks, read from their images.
    std::string boot_image() const;
    std::string factory_image() const;
    std::string disk_image(const std::string& device) const;
    std::optional<std::string> boot_file(const std::string& path) const;
    std::optional<std::string> factory_file(const std::string& path) const;
    std::optional<ImageTree> boot_tree() const;
    std::optional<ImageTree> factory_tree() const;
    // The image file and the device node of the profile's volume `index`
    // (an image volume once sealed).
    std::string volume_image(size_t index) const;
    std::string volume_device(size_t index) const;
    // The content of a sealed image volume (the whole of it); nullopt for
    // other volumes.
    std::optional<ImageTree> volume_tree(const std::string& volume) const;
    // The entries of a directory in a sealed image volume.
    std::optional<std::vector<ImageEntry>> list_volume_dir(const std::string& path) const;

    // Stand-in controls, shortcuts of standin_control.h for this appliance.
    bool configure(const std::string& tool, const StandinBehaviour& behaviour) const;
    std::vector<StandinCall> calls(const std::string& tool) const;

    RunResult run(const RunRequest& request);

private:
    Appliance() = default;
    bool build(std::string* error);
    bool build_tree(std::string* error);
    bool install_programs(std::string* error);
    bool install_program(const std::string& host_source, const std::string& path, std::string* error);
    bool build_partition_images(std::string* error);
    bool hide_host_file(const std::string& path, std::string* error);
    bool install_host_file(const std::string& host_source, const std::string& path, mode_t mode,
                           std::string* error);
    // The image volume holding `path`, or -1.
    int image_volume_of(const std::string& path) const;
    RunPlan make_plan(const RunRequest& request) const;
    std::vector<std::string> shipped_programs(const RunPlan& plan) const;

    struct Pending {
        std::string staged;  // host copy in the scratch area
        std::string path;    // where it goes in the appliance
    };

    ApplianceProfile profile_;
    ScratchArea scratch_;
    std::string root_;
    std::string usr_upper_;
    bool sealed_ = false;
    std::vector<Pending> pending_;
    unsigned pending_count_ = 0;
};

}  // namespace applsim
