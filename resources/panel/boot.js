"use strict";
// The page starts on the login form and asks the program for its status every second.

setAuthMode("login");
poll();
setInterval(poll, 1000);
window.addEventListener("resize", drawChart);
