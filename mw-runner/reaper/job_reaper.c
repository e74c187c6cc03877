/* The first process of a local job's sandbox (its PID 1): runs the job's shell, reaps the orphans
 * the job leaves meanwhile, and writes how the shell ended, "exit N" or "signal N", to the file
 * named first. Bubblewrap reports both as the same status (128 + N), and the job's result tells
 * them apart. When it exits, the kernel ends whatever else of the job still runs.
 *   marrowfen-job-reaper STATUS_FILE PROGRAM [ARGUMENTS...]
 * Plain C without sanitizers: it starts once per job, and its start is part of every job's cost. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 127;
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int ws = 0;
    for (;;) {
        const pid_t r = waitpid(-1, &ws, 0);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return 127;
    }
    char line[32];
    const int signaled = WIFSIGNALED(ws);
    const int n = signaled ? snprintf(line, sizeof line, "signal %d", WTERMSIG(ws))
                           : snprintf(line, sizeof line, "exit %d", WEXITSTATUS(ws));
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) != n) { /* the result then falls back to the shell's status */ }
        close(fd);
    }
    return signaled ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
}
