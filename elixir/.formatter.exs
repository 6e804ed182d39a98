[inputs: ["{mix,.formatter}.exs", "{lib,mix,test,demo}/**/*.{ex,exs}"]]
