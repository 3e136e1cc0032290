// The watermark section's markup.
export const WATERMARK_SECTION = `
  <div class="watermark-header">
    <h3>Watermark Manager</h3>
    <p class="hint">Add your logo or signature to screenshots</p>
  </div>
  <input type="file" id="watermarkFileInput" accept=".png,.jpg,.jpeg" hidden />
  <button type="button" id="uploadWatermarkBtn" class="panel-btn wide">Upload Watermark Image</button>
  <p class="hint">Supports PNG, JPG (max 5MB)</p>
  <div id="watermarkPreviewSection" class="watermark-preview" hidden>
    <h4>Preview</h4>
    <img id="watermarkPreviewImg" alt="Watermark preview" />
    <p id="watermarkFileName"></p>
    <button type="button" id="removeWatermarkImageBtn" class="panel-btn">Remove Image</button>
  </div>
  <div id="watermarkSettingsSection" hidden>
    <p class="hint">Tip: Adjust settings below, then check the box to save for future use</p>
    <div class="property-group">
      <label for="watermarkOpacity">Opacity</label>
      <input type="range" id="watermarkOpacity" min="0" max="100" value="50" />
      <span id="watermarkOpacityValue">50%</span>
    </div>
    <div class="property-group">
      <label for="watermarkSize">Size</label>
      <input type="range" id="watermarkSize" min="25" max="200" value="100" />
      <span id="watermarkSizeValue">100%</span>
    </div>
    <div class="property-group">
      <label>Position</label>
      <div class="position-grid">
        <button type="button" class="position-btn" data-position="top-left" title="Top Left"><span data-icon="top-left"></span></button>
        <button type="button" class="position-btn" data-position="top-center" title="Top Center"><span data-icon="top-center"></span></button>
        <button type="button" class="position-btn" data-position="top-right" title="Top Right"><span data-icon="top-right"></span></button>
        <button type="button" class="position-btn" data-position="middle-left" title="Middle Left"><span data-icon="middle-left"></span></button>
        <button type="button" class="position-btn" data-position="center" title="Center"><span data-icon="center"></span></button>
        <button type="button" class="position-btn" data-position="middle-right" title="Middle Right"><span data-icon="middle-right"></span></button>
        <button type="button" class="position-btn" data-position="bottom-left" title="Bottom Left"><span data-icon="bottom-left"></span></button>
        <button type="button" class="position-btn" data-position="bottom-center" title="Bottom Center"><span data-icon="bottom-center"></span></button>
        <button type="button" class="position-btn active" data-position="bottom-right" title="Bottom Right"><span data-icon="bottom-right"></span></button>
      </div>
    </div>
    <div class="property-group">
      <label for="watermarkName">Name <span class="hint">(optional)</span></label>
      <input type="text" id="watermarkName" placeholder="e.g., Company Logo" />
    </div>
    <label class="toggle-row"><input type="checkbox" id="saveWatermarkToggle" /> Enable for all screenshots</label>
    <p class="hint">When enabled, this watermark will automatically apply when you:</p>
    <ul class="hint">
      <li>Copy to Clipboard</li>
      <li>Save to File</li>
      <li>Upload to Cloud</li>
      <li>Copy to Excel/Google Sheets</li>
    </ul>
    <button type="button" id="saveWatermarkChangesBtn" class="panel-btn wide">Save Changes</button>
  </div>
  <div class="saved-watermarks">
    <button type="button" id="savedWatermarksHeader" class="saved-header">
      <span>My Saved Watermarks</span>
      <span id="watermarkCount">0 watermarks saved</span>
      <span class="chevron">⌄</span>
    </button>
    <div id="watermarksList" class="watermarks-list" hidden></div>
  </div>`;
