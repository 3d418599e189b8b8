module json_rewrite

go 1.19
