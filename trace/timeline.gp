# The timeline of one traced run, drawn from the files trace/run.sh
# extracts from its trace into the folder `data`; `note` says, under the
# title, what the picture alone would not.
# usage: gnuplot -e "data='DIR'; output='FILE'; heading='...'; summary='...'; note='...'; machine='...'" trace/timeline.gp
if (!exists("data") || !exists("output") || !exists("heading") || !exists("summary") || !exists("note") || !exists("machine")) {
  print "usage: gnuplot -e \"data='DIR'; output='FILE'; heading='...'; summary='...'; note='...'; machine='...'\" trace/timeline.gp"
  exit status 2
}
# 1100 px wide, drawn about 880 px wide on a page: no text under 13 px here,
# so none under 10 px there.
set terminal svg size 1100,820 dynamic font "sans,14" background rgb "white"
set output output

# A text folded into lines joined by |, each line in the font size given.
lines(text, size) = strstrt(text, "|") == 0 ? sprintf("{/*%s %s}", size, text) : \
  sprintf("{/*%s %s}\n", size, text[1:strstrt(text, "|") - 1]) . lines(text[strstrt(text, "|") + 1:], size)
set title sprintf("%s\n%s\n%s\n%s", heading, lines(summary, "0.95"), lines(note, "0.95"), lines(machine, "0.95"))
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
set key outside below horizontal maxcols 2 Left reverse samplen 1.5 width -9 height 1.5

# The layers, in drawing order: a file of data, how it is drawn, and its
# title in the key (none: no entry). A layer whose file is empty is left
# out, and its entry says in words that the run has none, where gnuplot
# would warn of a file with no valid points. The titles are read twice, by
# this file and by the plot command built from them: hence \\\\_ for an _.
box = "using 1:2:3:4:5:6 with boxxyerror fs solid 1.0 noborder lc rgb "
arrow = "using 1:2:3:4 with vectors head filled size screen 0.006,20 "
latency = "using 1:2:3 with labels boxed font ',13' tc rgb "
array file[20]; array how[20]; array name[20]
i = 0
layer(f, h, n) = (i = i + 1, file[i] = f, how[i] = h, name[i] = n, i)
n = layer("thread", box."'#ccbbee'", "starting / joining the worker")
n = layer("poll", box."'#ee9944'", "polling the slot (main)")
n = layer("yield", box."'#994400'", "sched\\\\_yield inside the poll")
n = layer("wait", box."'#c8c8c8'", "waiting on slot\\\\_filled (worker)")
n = layer("hold", box."'#4477aa'", "holding slot\\\\_mutex")
n = layer("call", box."'#332288'", "in a call to lock or unlock it")
n = layer("write", box."'#228833'", "writing its line (worker, under the lock)")
n = layer("cpu", "using 1:2:3:4:5:6 with boxxyerror fs solid 1.0 border lc rgb '#777777' fc rgb '#f2f2f2'", "")
n = layer("cpu_name", "using 1:2:3 with labels font ',13'", "")
n = layer("notify", "using 1:2 with points pt 11 ps 1.4 lc rgb '#cc2211'", "notify (main signals slot\\\\_filled)")
n = layer("wake", arrow."lw 1 lc rgb '#cc2211'", "wake-up in µs, notify to end of wait: on main's CPU")
n = layer("wake_moved", arrow."lw 2 lc rgb '#aa00aa'", "... on another CPU")
n = layer("latency", latency."'#cc2211'", "")
n = layer("latency_moved", latency."'#aa00aa'", "")
n = layer("items", "using 1:2:3 with labels font ',13'", "")
# A trace cut off, by a kill or a hang: its end, across both lanes, what it
# means, and where each call or span still open there began.
n = layer("end", "using 1:2:3:4 with vectors nohead dt 2 lw 1.5 lc rgb '#000000'", "")
n = layer("end_label", "using 1:2:3 with labels right boxed font ',13'", "")
n = layer("open", "using 1:2 with points pt 11 ps 1.3 lc rgb '#000000'", "")

empty(f) = system(sprintf("test -s '%s/%s.dat' || echo empty", data, f)) eq "empty"
plots = ""
do for [k = 1:n] {
  if (!empty(file[k])) {
    plots = plots . sprintf("'%s/%s.dat' %s %s, ", data, file[k], how[k], \
      name[k] eq "" ? "notitle" : sprintf("title \"%s\"", name[k]))
  } else {
    if (name[k] ne "") {
      plots = plots . sprintf("keyentry title \"%s: none in this run\", ", name[k])
    }
  }
}
eval "plot " . plots[1:strlen(plots) - 2]
