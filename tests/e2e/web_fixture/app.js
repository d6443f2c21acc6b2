document.getElementById("fixture").textContent = "ready";
