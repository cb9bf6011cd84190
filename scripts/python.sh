# Sourced by the scripts that start the test servers: sets PYTHON to the
# first python3 on PATH that has pyftpdlib and pytest (the Debian packages
# scripts/setup.sh installs; a python of a virtual environment may come
# first on PATH without them), or to plain python3.
PYTHON=python3
IFS=: read -r -a _python_dirs <<<"$PATH"
for _dir in "${_python_dirs[@]}"; do
  if [ -x "${_dir:-.}/python3" ] && "${_dir:-.}/python3" -c 'import pyftpdlib, pytest' 2>/dev/null; then
    PYTHON=${_dir:-.}/python3
    break
  fi
done
unset _python_dirs _dir
