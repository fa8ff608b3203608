# The timeline of one traced run, drawn from the files bench/trace/run.sh
# extracts from its trace into the folder `data`; `note` says, under the
# title, what the picture alone would not.
# usage: gnuplot -e "data='DIR'; output='FILE'; heading='...'; summary='...'; note='...'; machine='...'" bench/trace/timeline.gp
#   (term='pngcairo' to draw a PNG instead of an SVG)
if (!exists("data") || !exists("output") || !exists("heading") || !exists("summary") || !exists("note") || !exists("machine")) {
  print "usage: gnuplot -e \"data='DIR'; output='FILE'; heading='...'; summary='...'; note='...'; machine='...'\" bench/trace/timeline.gp"
  exit status 2
}
if (!exists("term")) term = "svg"
if (term eq "svg") {
  set terminal svg size 1500,580 dynamic font "sans,12" background rgb "white"
} else {
  set terminal pngcairo size 1500,580 font "sans,11" background rgb "white"
}
set output output

set title sprintf("%s\n{/*0.85 %s}\n{/*0.85 %s}\n{/*0.75 %s}", heading, summary, note, machine)
set xlabel "time since the tracer's start (µs); the start of the run, before the hand-off, is cut off"
stats data."/range.dat" using 1 name "from" nooutput
stats data."/range.dat" using 2 name "to" nooutput
set xrange [from_min:to_max]
set yrange [0.2:3.75]
set ytics ("main" 3, "main's CPU" 2.35, "worker" 1.5, "worker's CPU" 0.85, "item (line)" 0.45) scale 0
set xtics out nomirror
set mxtics
set grid xtics mxtics lc rgb "#e4e4e4" lw 0.5
set border 1
# Labels over arrows and strips stay legible on a white ground.
set style textbox opaque noborder margins 1,1
set key outside below horizontal samplen 1.5 width 1 height 1.5

hold   = "#4477aa"
wait   = "#c8c8c8"
poll   = "#ee9944"
yield  = "#994400"
write  = "#228833"
thread = "#ccbbee"
call   = "#332288"
notify = "#cc2211"
moved  = "#aa00aa"

box = "using 1:2:3:4:5:6 with boxxyerror fs solid 1.0 noborder"
plot \
  data."/thread.dat" @box lc rgb thread title "starting / joining the worker", \
  data."/poll.dat"   @box lc rgb poll title "polling the slot (main)", \
  data."/yield.dat"  @box lc rgb yield title "sched\\_yield inside the poll", \
  data."/wait.dat"   @box lc rgb wait title "waiting on slot\\_filled (worker)", \
  data."/hold.dat"   @box lc rgb hold title "holding slot\\_mutex", \
  data."/call.dat"   @box lc rgb call title "in a call to lock or unlock it", \
  data."/write.dat"  @box lc rgb write title "writing its line (worker, under the lock)", \
  data."/cpu.dat" using 1:2:3:4:5:6 with boxxyerror fs solid 1.0 border lc rgb "#777777" \
    fc rgb "#f2f2f2" notitle, \
  data."/cpu_name.dat" using 1:2:3 with labels font ",9" notitle, \
  data."/notify.dat" using 1:2 with points pt 11 ps 1.2 lc rgb notify title "notify (main signals slot\\_filled)", \
  data."/wake.dat" using 1:2:($5 == 0 ? $3 : NaN):4 with vectors head filled size screen 0.006,20 \
    lw 1 lc rgb notify title "notify to the worker's wake-up (end of its wait), in µs: on main's CPU", \
  data."/wake.dat" using 1:2:($5 == 1 ? $3 : NaN):4 with vectors head filled size screen 0.006,20 \
    lw 2 lc rgb moved title "... on another CPU", \
  data."/latency.dat" using 1:2:($4 == 0 ? stringcolumn(3) : "") with labels boxed font ",9" tc rgb notify notitle, \
  data."/latency.dat" using 1:2:($4 == 1 ? stringcolumn(3) : "") with labels boxed font ",9" tc rgb moved notitle, \
  data."/items.dat" using 1:2:3 with labels font ",10" notitle
