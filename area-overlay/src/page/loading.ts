// The loading state of an action button: a spinner in place of its icon, and every action button
// locked (the tools, colour and history stay usable) until the action ends.

export function setButtonLoading(buttonId: string, isLoading: boolean, afterEnd: () => void): void {
  const button = document.getElementById(buttonId);
  if (!button) return;
  const actions = document.querySelectorAll<HTMLElement>(".toolbar-button");
  if (isLoading) {
    button.classList.add("loading");
    if (button.dataset.originalContent === undefined) button.dataset.originalContent = button.innerHTML;
    const spinner = document.createElement("span");
    spinner.className = "spinner";
    const icon = button.firstElementChild;
    if (icon) icon.replaceWith(spinner);
    else button.prepend(spinner);
    actions.forEach((b) => {
      b.style.pointerEvents = "none";
      if (b !== button) b.style.opacity = "0.5";
    });
    return;
  }
  button.classList.remove("loading");
  if (button.dataset.originalContent !== undefined) {
    button.innerHTML = button.dataset.originalContent;
    delete button.dataset.originalContent;
  }
  actions.forEach((b) => {
    b.style.pointerEvents = "";
    b.style.opacity = "";
  });
  afterEnd();
}
