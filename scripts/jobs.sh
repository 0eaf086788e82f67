# Sourced by the build and test scripts: sets `jobs` from QUILLORA_JOBS, else the cores this
# process may use. A value that is not a positive whole number stops the script with a message.
jobs=${QUILLORA_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "QUILLORA_JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi
