# Figures of a process tree from /proc, for the benchmarks that run the desktop program (sourced).

descendants() {  # pid and every descendant
  local pid=$1
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}
tree_sum() {  # the number that awk program $3 reads from /proc/<pid>/$2, summed over the tree of pid $1
  local total=0
  for p in $(descendants "$1"); do
    v=$(awk "$3" /proc/"$p"/"$2" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
pss_kib() { tree_sum "$1" smaps_rollup '/^Pss:/ {print $2}'; }   # summed Pss of the process tree
# The tree's share of its anonymous and shared memory (what it allocated itself): unlike Pss, it does not
# move when other programs map the same library files.
own_kib() { tree_sum "$1" smaps_rollup '/^Pss_(Anon|Shmem):/ {s += $2} END {print s + 0}'; }
cpu_ticks() { tree_sum "$1" stat '{print $14 + $15}'; }           # summed utime+stime of the process tree
