# SPDX-License-Identifier: MIT
# The chart of ratios to the libcurl floor, from the table bench/report writes:
#   gnuplot -e "data='FILE'; output='PNG'; columns=N" bench/chart.gp
set terminal pngcairo size 1100,500 font ',10' noenhanced
set output output
set title 'Ratio to the libcurl floor (lower is better)'
set datafile missing '?'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key outside right top
set grid ytics
set yrange [0:*]
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot for [i=2:columns] data using i:xtic(1) title columnheader(i)
