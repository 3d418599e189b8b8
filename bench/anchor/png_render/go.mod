module natter/bench/anchor/png_render

go 1.19
