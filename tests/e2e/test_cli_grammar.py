"""The command grammar against the built binary: help and version output, usage errors, statuses."""
import pytest

# (arguments, exit status, stream that carries the text, texts it must hold)
CASES = [
    # Help and version: standard output, status 0.
    (["-V"], 0, "stdout", ["marrowfen 0.1.11\n"]),
    (["--version"], 0, "stdout", ["marrowfen 0.1.11\n"]),
    (["--help"], 0, "stdout", ["marrowfen \u2014 decentralized P2P git hosting", "Usage: marrowfen [OPTIONS] <COMMAND>",
                               "--config <CONFIG>", "Path to config file", "--identity <IDENTITY>",
                               "Path to identity key file", "-V, --version"]),
    (["help"], 0, "stdout", ["Usage: marrowfen [OPTIONS] <COMMAND>"]),
    (["help", "daemon"], 0, "stdout", ["Start or stop the marrowfen daemon", "Usage: marrowfen daemon [OPTIONS]"]),
    (["daemon", "--help"], 0, "stdout", ["--foreground", "Run in foreground (don't daemonize)", "--stop",
                                         "Stop a running daemon"]),
    (["help", "compute", "submit"], 0, "stdout", ["Usage: marrowfen compute submit [OPTIONS] <REPO>"]),
    (["compute", "help", "wallet"], 0, "stdout", ["Usage: marrowfen compute wallet [OPTIONS] <CHAIN> <ADDRESS>"]),
    (["compute", "submit", "-h"], 0, "stdout", ["<REPO>", "Repo name", "--commit <COMMIT>",
                                                "Specific commit (default: HEAD)", "--max-sats <MAX_SATS>",
                                                "Max payment in sats [default: 10000]", "--chain <CHAIN>",
                                                "Preferred payment chain [default: lightning]", "--config <CONFIG>"]),
    (["compute", "worker-start", "-h"], 0, "stdout", ["CPU cores to offer [default: 2]", "RAM in MB to offer [default: 4096]",
                                                      "Hourly rate in sats [default: 1000]", "--local"]),
    (["compute", "evm-keystore-create", "-h"], 0, "stdout", [
        "--key-file <KEY_FILE>", "File holding the 32-byte secret as hex (0600); conflicts with --generate",
        "--password-file <PASSWORD_FILE>", "Generate a fresh random secret instead of importing"]),
    (["model", "pull", "-h"], 0, "stdout", ["--timeout-secs <TIMEOUT_SECS>",
                                            "Seconds to wait for the pull to finish [default: 300]"]),
    (["model", "search", "-h"], 0, "stdout", ["-q, --query <QUERY>", "--min-params <MIN_PARAMS>",
                                              "Minimum parameter count (supports 7B, 350M, 90k)"]),
    (["model", "acl", "-h"], 0, "stdout", ["Action: show, restrict, open, grant, revoke [default: show]"]),
    (["llm", "run", "--help"], 0, "stdout", ["Usage: marrowfen llm run [OPTIONS] --model <MODEL>",
                                             "Backend timeout in seconds [default: 300]", "Sampling temperature 0..=2"]),
    (["add", "-h"], 0, "stdout", ["<PATH>", "Path to the git repo", "-n, --name <NAME>", "Name for the repo on the network",
                                  "-d, --description <DESCRIPTION>"]),
    (["init", "-h"], 0, "stdout", ["--name <NAME>", 'Set a human-readable display name (e.g., "laptop")']),
    (["acl", "grant", "-h"], 0, "stdout", ["<REPO> <PEER_ID> [REF_PATTERN]", "Ref pattern (default: refs/heads/*)"]),
    (["collection", "create", "-h"], 0, "stdout", ["-f, --files <FILES>",
                                                   "Blob IDs to include (comma-separated blob_id:path:size)",
                                                   "-m, --metadata <METADATA>", "Metadata key=value pairs",
                                                   "architecture (e.g. llama) and parameter_count (e.g. 7b, 350m, 1.1B) are",
                                                   "  -m architecture=llama,parameter_count=1.1B,format=gguf,quantization=Q4_0"]),
    (["workflow", "dispatch", "-h"], 0, "stdout", ["--input <INPUTS>", "Workflow dispatch input as KEY=VALUE (repeatable)"]),
    (["secrets", "web", "set", "-h"], 0, "stdout", ["<KEY> [VALUE]", "Secret value (visible in process list; prefer --from-file)",
                                                    "--from-file <FROM_FILE>"]),
    (["peer", "alias", "-h"], 0, "stdout", ['Peer name tag (e.g., "desktop#a1b2")', "Full hex peer ID"]),
    (["mr", "create", "-h"], 0, "stdout", ["-t, --title <TITLE>", "--target-peer <TARGET_PEER>",
                                           "Target peer ID or name tag (e.g., laptop#cd26)",
                                           "Target branch to merge into (default: main) [default: main]"]),
    (["cache", "restore", "-h"], 0, "stdout", ["--restore-keys <RESTORE_KEYS>",
                                               "Comma-separated restore-key prefixes to try in order"]),
    # No arguments, or a group with nothing after it: that help on standard error, status 2.
    ([], 2, "stderr", ["Usage: marrowfen [OPTIONS] <COMMAND>"]),
    (["name"], 2, "stderr", ["Set or show your display name", "set", "Set your display name", "show",
                             "Show your current peer name"]),
    (["compute"], 2, "stderr", ["Compute marketplace commands", "Usage: marrowfen compute [OPTIONS] <COMMAND>"]),
    (["secrets"], 2, "stderr", ["Usage: marrowfen secrets [OPTIONS] <REPO> <COMMAND>"]),
    # Grammar errors: the parser's message and the usage line on standard error, status 2.
    (["nope"], 2, "stderr", ["error: ", "Usage: marrowfen [OPTIONS] <COMMAND>"]),
    (["daemon", "-V"], 2, "stderr", ["error: ", "Usage: marrowfen daemon [OPTIONS]"]),
    (["list", "extra"], 2, "stderr", ["error: ", "Usage: marrowfen list [OPTIONS]"]),
    (["compute", "wallet", "base"], 2, "stderr", ["error: ", "Usage: marrowfen compute wallet"]),
    (["compute", "offers", "extra"], 2, "stderr", ["error: "]),
    (["compute", "submit", "r", "--max-sats", "-1"], 2, "stderr", ["error: ", "--max-sats"]),
    (["compute", "worker-start", "--cpu", "4294967296"], 2, "stderr", ["error: ", "--cpu"]),
    (["compute", "evm-keystore-create", "--path", "k", "--password-file", "p", "--key-file", "s", "--generate"], 2,
     "stderr", ["error: "]),
    (["--max-sats", "5", "compute", "submit", "r"], 2, "stderr", ["error: "]),
    (["llm", "run"], 2, "stderr", ["error: ", "--model"]),
    (["llm", "run", "--model", "m", "--max-tokens", "abc"], 2, "stderr", ["error: "]),
    (["llm", "run", "--model", "m", "--temperature", "warm"], 2, "stderr", ["error: "]),
    (["llm", "run", "--model", "m", "--timeout", "-1"], 2, "stderr", ["error: "]),
    (["secrets", "web", "set", "KEY", "v", "--from-file", "f"], 2, "stderr", ["error: "]),
    (["secrets", "set", "KEY"], 2, "stderr", ["error: "]),
    (["secrets", "web"], 2, "stderr", ["error: a subcommand is required but one was not provided"]),
    (["--config", "/tmp/c.toml"], 2, "stderr", ["error: a subcommand is required but one was not provided"]),
    (["model", "info"], 2, "stderr", ["error: "]),
    (["help", "nope"], 2, "stderr", ["error: unrecognized subcommand 'nope'"]),
    (["collection", "create", "-n", "ds", "-f", "a", "b"], 2, "stderr", ["error: "]),
]


@pytest.mark.parametrize("args,status,stream,texts", CASES, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_command_line(node, args, status, stream, texts):
    r = node.run(*args)
    assert r.returncode == status, (r.stdout, r.stderr)
    out = getattr(r, stream)
    other = r.stderr if stream == "stdout" else r.stdout
    for t in texts:
        assert t in out, (t, out)
    assert other == ""


# Every command and leaf with its about text, as shown in its group's help.
ABOUT = {
    (): ["daemon  Start or stop the marrowfen daemon", "init  Initialize a new identity",
         "id  Show your peer ID (public key)", "name  Set or show your display name",
         "add  Add a local git repo to the network", "list  List repos we're hosting",
         "remove  Remove a repo from the network (doesn't delete the git repo)", "status  Show network status",
         "compute  Compute marketplace commands", "blob  Large file storage commands (models, datasets)",
         "collection  Collection commands (group blobs into models/datasets)", "peer  Peer connection commands",
         "acl  Access control: grant or revoke push access to your repos",
         "mr  Merge requests: propose changes to repos you don't own",
         "model  P2P LLM models: publish and search shared model collections",
         "llm  Run inference against a pulled P2P model",
         "workflow  marrowfen-style workflows: list, dispatch, and track runs",
         "secrets  Repo secrets for workflows, stored outside git", "cache  Workflow caches shared across runs"],
    ("compute",): ["submit  Submit a CI job for a repo", "status  Check status of a compute job",
                   "cancel  Cancel one of our compute jobs", "approve  Approve a job waiting on a protected environment",
                   "reject  Reject a job waiting on a protected environment",
                   "download-artifact  Download a job artifact by name",
                   "evm-keystore-create  Create an encrypted EVM keystore for the embedded signer",
                   "evm-keystore-rotate  Rotate an EVM keystore to a fresh key (prints migration checklist)",
                   "worker-start  Start offering compute resources", "worker-stop  Stop offering compute resources",
                   "offers  List available compute workers",
                   "credit  Show mutual-credit balance (given/taken compute-seconds)",
                   "wallet  Configure a wallet address for a chain"],
    ("blob",): ["add  Add a file to the blob store", "list  List all stored blobs", "info  Show info about a specific blob",
                "remove  Remove a blob from the store", "pointer  Generate a pointer file for a blob"],
    ("collection",): ["create  Create a new collection from blob IDs", "list  List all collections",
                      "info  Show collection details"],
    ("peer",): ["add  Add a bootstrap peer to connect to on startup", "list  List configured bootstrap peers",
                "remove  Remove a bootstrap peer", "info  Show connection info for this machine (share with others)",
                "alias  Save a remote peer's name tag locally for easy reference"],
    ("acl",): ["grant  Grant push access to a peer for a specific ref pattern", "revoke  Revoke all push access from a peer",
               "show  Show current ACL for a repo"],
    ("mr",): ["create  Create a merge request proposing changes from your fork", "list  List merge requests for a repo",
              "info  Show details of a specific merge request"],
    ("model",): ["publish  Publish a collection as an LLM model on the DHT",
                 "search  Search shared models by name, architecture, or size",
                 "info  Show model details including shard layout",
                 "pull  Pull a model manifest and all its weight blobs over P2P", "acl  Manage model access control"],
    ("llm",): ["run  Run one inference against a local model and print the completion"],
    ("workflow",): ["list  List workflows defined in a repo", "dispatch  Manually dispatch workflows in a repo",
                    "runs  List workflow runs", "show  Show one workflow run with per-job status",
                    "rerun  Re-run a run's failed jobs as a new run linked to the original"],
    ("secrets", "web"): ["set  Store a secret value", "list  List secret names (values are never shown)",
                         "delete  Delete a secret"],
    ("cache",): ["save  Save a path into the cache under a key", "restore  Restore a cached path by key, with prefix fallbacks",
                 "delete  Delete a cache key and free its archive when unshared"],
}


@pytest.mark.parametrize("group", list(ABOUT), ids=lambda g: " ".join(g) or "root")
def test_about_texts_in_help(node, group):
    r = node.run(*group, "--help")
    assert r.returncode == 0
    # Collapse the alignment padding, which depends on the longest name.
    lines = [" ".join(line.split()[:1]) + "  " + " ".join(line.split()[1:]) for line in r.stdout.splitlines() if line.strip()]
    for about in ABOUT[group]:
        assert about in lines, (about, r.stdout)


def test_program_started_as_mrwn_names_itself_so(node):
    r = node.run("--help", argv0="/usr/local/bin/mrwn")
    assert "Usage: mrwn [OPTIONS] <COMMAND>" in r.stdout
    r = node.run("compute", "wallet", argv0="/usr/local/bin/mrwn")
    assert r.returncode == 2 and "Usage: mrwn compute wallet" in r.stderr
