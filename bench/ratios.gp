# The query-cycle ratios of bench/results/ratios.dat (written by
# bench/report.py) as two clustered bar charts, SQLite above PostgreSQL.
# Called by bench/run.sh with datafile, varsfile (the column counts n0 and
# n1) and outfile set.
set terminal svg size 1100,1000 dynamic font "sans,11"
set termoption noenhanced
set output outfile
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.125:8]
set ytics ("1/8" 0.125, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8)
set grid ytics
set key below horizontal maxcols 3
# Every case a colour of its own: the default eight come round again.
set linetype 9 lc rgb "#8c564b"
set linetype 10 lc rgb "#17becf"
set linetype 11 lc rgb "#bcbd22"
set linetype 12 lc rgb "#7f7f7f"
set ylabel "time ÷ baseline's time (log scale)"
load varsfile
set title "SQLite query cycle on rows × columns, against raw sqlite3_get_table"
plot for [i=2:n0] datafile index 0 using i:xtic(1) title columnheader(i), 1 with lines lc rgb "black" dt 2 notitle
set title "PostgreSQL query cycle on rows × columns, against raw PQexec + PQgetvalue by index"
plot for [i=2:n1] datafile index 1 using i:xtic(1) title columnheader(i), 1 with lines lc rgb "black" dt 2 notitle
unset multiplot
