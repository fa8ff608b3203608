# The cost per item of a whole hand-off against the number of items handed
# over, for the program's slot and the two written for comparison: bench/run.sh
# makes the data file from the benchmark's own output and runs this.
# Columns: items, then median, min and max (us) for program, cond and spin.
# The load (1, 5 and 15 min at the end of the run) and the goal of the ratio
# program / cond, at goal_items items (figures.json has them), come with it.
if (!exists("data") || !exists("output") || !exists("subtitle") || !exists("load") || \
    !exists("goal_items") || !exists("goal_ratio") || !exists("goal_text") || !exists("ratio") || \
    !exists("verdict")) {
  print "usage: gnuplot -e \"data='per_item.dat'; output='per_item.svg'; subtitle='TEXT'; load='L1 L5 L15'\" \\"
  print "  -e \"goal_items = N; goal_ratio = R; goal_text = 'at most'; ratio = MEDIAN; verdict = 'met'\" bench/per_item.gp"
  exit status 2
}
# cond's median at the goal's count of items, where the goal is marked.
stats data using ($1 == goal_items ? $5 : NaN) name "cond_at_goal" nooutput
set terminal svg size 800,660 dynamic enhanced font "sans,14" background rgb "white"
set output output
set title sprintf("Cost per item of a hand-off, thread start included\n{/*0.75 %s;}\n{/*0.75 load average %s (1, 5, 15 min) at the end; other jobs shared the machine}", \
  subtitle, load)
set logscale xy
set xrange [6:160000]
set xtics ("10" 10, "100" 100, "1,000" 1000, "10,000" 10000, "100,000" 100000)
set format y "%g"
set xlabel "items handed over in one run"
set ylabel "wall time per item (µs)"
set style line 1 lw 2 pt 7 ps 0.8 lc rgb "#7b2cbf"
set style line 2 lw 2 pt 5 ps 0.8 lc rgb "#009e73"
set style line 3 lw 2 pt 9 ps 0.9 lc rgb "#e69f00"
set grid xtics ytics lc rgb "#e0e0e0"
# gnuplot guesses the width of svg text wide: without -4 it warns that the
# titles do not fit, where they do.
set key below left Left reverse maxcols 1 nobox height 1.5 width -4
set bars 1.5
plot data using 1:2:3:4 with yerrorlines ls 1 title "program: one signal, the producer polls", \
     ''   using 1:5:6:7 with yerrorlines ls 2 title "cond: two signals, both sides wait", \
     ''   using 1:8:9:10 with yerrorlines ls 3 title "spin: no lock, both sides spin", \
     ''   every ::0::0 using (goal_items):(goal_ratio * cond_at_goal_max) with points pt 3 ps 2 lw 2 \
       lc rgb "#d00000" title sprintf("goal: program / cond %s %g at %s items (drawn at %g × cond)", \
         goal_text, goal_ratio, \
         goal_items < 1000 ? sprintf("%d", goal_items) : sprintf("%d,%03d", goal_items / 1000, goal_items % 1000), \
         goal_ratio), \
     keyentry title sprintf("the median of program / cond: %.3f, %s", ratio, verdict)
