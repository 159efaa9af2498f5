# The side-by-side chart: for each figure, one bar per peer from 1 to pagewell's
# advantage over it, with its value, on a shared logarithmic axis, as SVG on
# standard output. chart.sh runs it where results.py left chart.dat, chart-heads.gp
# (the groups' headings) and chart-vars.gp, which sets lines (the rows of figures
# and headings), reach (the axis runs from 1/reach to reach), caption and where
# (the caption's two lines) and peers.

set terminal svg size 980, (lines * 44 + 270) font "sans,12" background "white"
set encoding utf8
set datafile missing "-"
set termoption noenhanced

set logscale x
set xrange [1.0 / reach : reach]
set xtics ("0.02" 0.02, "0.05" 0.05, "0.1" 0.1, "0.2" 0.2, "0.5" 0.5, "1" 1, "2" 2, \
           "5" 5, "10" 10, "20" 20, "50" 50) nomirror
set grid xtics lc rgb "#e4e4e4" lt 1
set yrange [0.5 : lines + 0.5]
set ytics nomirror scale 0
set border 3 lc rgb "#555555"
set lmargin 26
set rmargin 3
set tmargin 8
set bmargin 7
set label "pagewell beside h2o, nginx, lighttpd and a fixed-answer floor server" \
    at screen 0.5, screen 1 center offset 0, -1.5 font ",15"
set label "← the peer is ahead" at graph 0.5, graph 1 offset -1.5, 1 right tc rgb "#555555"
set label "pagewell is ahead →" at graph 0.5, graph 1 offset 1.5, 1 left tc rgb "#555555"
set xlabel "pagewell's ratio to the peer: its rate ÷ the peer's; for latency, memory and\n\
CPU, where lower is better, the peer's figure ÷ pagewell's" offset 0, -0.2
set key outside bottom center horizontal samplen 1.5 width 2
set label caption at screen 0.5, screen 1 center offset 0, -3.2 font ",11" tc rgb "#444444"
set label where at screen 0.5, screen 1 center offset 0, -4.4 font ",11" tc rgb "#444444"
load "chart-heads.gp"
# The axis runs as far each way, so 1 is its middle.
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "#222222" front

set style fill solid 0.9 noborder
height = 0.19
# Bar i of a figure sits at y + offset(i): the four bars one under another.
offset(i) = (2.5 - i) * 0.21
colour(i) = word("#1b6ca8 #e08a1e #3a9a4a #8e8e8e", i)
ratio(i) = column(i + 2)
shown(q) = q == q ? sprintf("%.2f", q) : ""

plot "chart.dat" using (1):1:ytic(2) with points pt 0 lc rgb "#222222" notitle, \
     for [i=1:4] "" using (1):($1 + offset(i)):(1):(ratio(i)):($1 + offset(i) - height / 2): \
         ($1 + offset(i) + height / 2) with boxxyerror lc rgb colour(i) title word(peers, i), \
     for [i=1:4] "" using (ratio(i) * 1.03):($1 + offset(i)): \
         (ratio(i) >= 1 ? shown(ratio(i)) : "") with labels left font ",9" notitle, \
     for [i=1:4] "" using (ratio(i) / 1.03):($1 + offset(i)): \
         (ratio(i) < 1 ? shown(ratio(i)) : "") with labels right font ",9" notitle
