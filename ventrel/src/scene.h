// One air scene of one room and the process that runs it. The process is started through the
// package's start script /data/taldero/ventora/scripts_start.sh with an argument list (never a
// shell command line), after the script and room parts of the scene name have been checked, and
// the start script is waited for at most the setting "ventora_start_wait_s"; the process is known
// by the PID file it writes (/data/taldero/ventora/pid/zarn_pid_<script>_<room>.txt), believed
// only for a process that is the scene's, judged alive by that file and the start time the
// system keeps for the pid, and stopped with SIGKILL. Used by the scene system's thread only.
#pragma once

#include <string>
#include <sys/types.h>

// The PID file a scene leaves when it is closed: the closing run's process writes it again (or
// it still names a process that had ended before the stop could kill it), and no check of the
// scene reads it any more.
struct ScenePidFile {
    std::string path;
    // The process the scene last adopted from the file (the closing run's), -1 when none.
    pid_t pid = -1;
    // Its start time as the system records it, 0 when unknown.
    unsigned long long started = 0;
};

class Scene {
public:
    // name: script name + "_" + room id; scriptPath: the scene script's file.
    Scene(const std::string &name, const std::string &scriptPath);
    // Leaves the process alone.
    ~Scene();
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    // Starts the scene (mode '1') when it is not enabled; enabled even when the start failed.
    void enable();
    // Stops the process when enabled; flag 1 follows with the closing run (mode '0').
    void disable(int flag);
    bool isEnabled() const { return enabled; }
    bool isExecuting() const { return executing; }

    // Runs the start script (a script that has not ended within the wait is killed, and the
    // start fails) and reads the PID file the new process writes (five looks, 1 s apart): the
    // live pid of a process that is the scene's, or -1.
    pid_t startScript(char mode);
    // SIGKILL to pid, then the PID file goes; a pid whose process has ended, now belongs to
    // another process or is not the scene's is not signalled and the file stays.
    void stopScript(pid_t pid);
    // Whether the process the PID file names runs; a failed check stops what is left and leaves
    // the scene not enabled.
    bool isProcessRunning();
    // Splits the name into script name and room id.
    void getSceneInfo();

    pid_t processId() const { return process; }
    const std::string &roomId() const { return roomid; }
    const std::string &scriptName() const { return script_name; }
    // Host path of the scene's PID file; "" when the name may not form one.
    std::string pidFilePath() const;
    // The PID file with the process the scene last adopted, for its owner to settle once the
    // scene is closed.
    ScenePidFile pidFileLeft() const { return {pidFilePath(), process, processStart_}; }

    // Whether pid's process is the scene's: in the session of the start script that started
    // the scene, or with the scene's script on its command line. Never pid 1 or the controller.
    bool isSceneProcess(pid_t pid) const;

private:
    bool namesSafe() const;
    bool isOurs(pid_t pid) const;

    std::string name;
    std::string script_path;
    std::string script_name;
    std::string roomid;
    bool enabled = false;
    pid_t process = -1;
    bool executing = false;
    // Start time of `process` as the system records it (0: none known).
    unsigned long long processStart_ = 0;
    // Session of the last start script run (its pid), -1 before any.
    pid_t startSession_ = -1;
};

// Start time of a running process in clock ticks after boot (/proc/<pid>/stat); 0 when there is
// no such process or it has ended and only waits to be reaped.
unsigned long long processStartTime(pid_t pid);
// Session id of a process (/proc/<pid>/stat), -1 when there is none.
pid_t processSession(pid_t pid);
// Settles a closed scene's PID file: removes it once the process it names has ended. True when
// nothing is left to watch (no file, the file removed now, or a file that names no process and
// is left as it is); false while the file is empty or names a live process.
bool settleScenePidFile(const ScenePidFile &file);
// Whether one of the process's command-line arguments is path (or, for an absolute argument, the
// same file by its canonical path).
bool commandLineNames(pid_t pid, const std::string &path);

// A script name may go on the start script's command line when it is 1 to 64 letters, digits
// or '-'.
bool isScriptName(const std::string &scriptName);
